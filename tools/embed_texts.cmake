# Writes the C++ source that carries the built-in translation texts: every assets/i18n/<code>.toml
# becomes a byte array, and builtin_texts() lists them under their codes in the order of the
# language table (the rows that have built-in texts). A text missing from the folder, or one the
# list does not name, fails the build.
#   cmake -DTEXTS_DIR=<dir> -DOUT=<file.cpp> -P embed_texts.cmake
cmake_minimum_required(VERSION 3.20)
set(codes en es pt-BR fr de it ru pl tr uk nl cs sv da nb fi ro hu el id vi)
file(GLOB present RELATIVE ${TEXTS_DIR} ${TEXTS_DIR}/*.toml)
foreach(name ${present})
  string(REGEX REPLACE "\\.toml$" "" code ${name})
  if(NOT code IN_LIST codes)
    message(FATAL_ERROR "assets/i18n/${name}: no language row with built-in texts has the code ${code}")
  endif()
endforeach()
set(arrays "")
set(rows "")
set(i 0)
foreach(code ${codes})
  set(path ${TEXTS_DIR}/${code}.toml)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "assets/i18n/${code}.toml is missing")
  endif()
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
