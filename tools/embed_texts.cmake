# Writes the C++ source that carries the built-in translation texts: every assets/i18n/<code>.toml
# becomes a byte array, and builtin_texts() lists them under their codes.
#   cmake -DTEXTS_DIR=<dir> -DOUT=<file.cpp> -P embed_texts.cmake
file(GLOB texts ${TEXTS_DIR}/*.toml)
list(SORT texts)
set(arrays "")
set(rows "")
set(i 0)
foreach(path ${texts})
  get_filename_component(code ${path} NAME_WE)
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR len "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND arrays "const char TEXT_${i}[${len} + 1] = {\n    ${bytes}0};\n")
  string(APPEND rows "    {Str(\"${code}\"), Str(TEXT_${i}, ${len})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from assets/i18n/*.toml by tools/embed_texts.cmake; edit the texts, not this file.
#include \"quarn/i18n.h\"

namespace quarn {

namespace {

${arrays}
const BuiltinText TEXTS[] = {
${rows}};

}  // namespace

CSpan<BuiltinText> builtin_texts() { return CSpan<BuiltinText>(TEXTS, sizeof(TEXTS) / sizeof(TEXTS[0])); }

}  // namespace quarn
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
