# Writes the page template INPUT as a C++ header OUTPUT holding it as a
# character array, so that ns_analyze carries its page without files at run time.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT}
  "// Written at build time from ${NAME}; do not edit.\n"
  "#pragma once\n"
  "#include <string_view>\n"
  "namespace nsm::analyze {\n"
  "inline constexpr char ${SYMBOL}_BYTES[] = {${bytes}};\n"
  "inline constexpr std::string_view ${SYMBOL}(${SYMBOL}_BYTES, sizeof ${SYMBOL}_BYTES);\n"
  "}  // namespace nsm::analyze\n")
