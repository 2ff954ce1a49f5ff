#!/usr/bin/env bash
# Fails unless the DLL has no import directory and exports exactly the required names.
set -euo pipefail
dll="$1"
want="QUARN_GAME_TABLE QUARN_LINK __CxxFrameHandler3 _fltused bcmp memcmp memcpy memmove memset quarn_early_init quarn_input_hook quarn_queue_action quarn_unload"
imports=$(llvm-readobj --coff-imports "$dll" | grep -c '^  Import {' || true)
if [ "$imports" != 0 ]; then
  echo "check_dll: $dll has an import table:"; llvm-readobj --coff-imports "$dll"; exit 1
fi
dir=$(llvm-readobj --file-headers "$dll" | awk '/ImportTableRVA/ {print $2}')
if [ -n "$dir" ] && [ "$dir" != 0x0 ]; then
  echo "check_dll: import directory RVA is $dir"; exit 1
fi
got=$(llvm-readobj --coff-exports "$dll" | awk '/Name:/ && NF > 1 {print $2}' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
if [ "$got" != "$want" ]; then
  echo "check_dll: exports differ"; echo "  want: $want"; echo "  got:  $got"; exit 1
fi
echo "check_dll: $dll has no imports and exactly the 13 required exports"
