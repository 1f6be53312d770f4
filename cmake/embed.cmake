# Turns a set of files into a C++ source with their bytes, so the program
# carries its web interface inside it.
#   cmake -DOUTPUT=out.cpp -DBASE=dir -DFILES="a|b|name=/path/to/file" -P embed.cmake
# A plain entry is a file under BASE served by its own name; "name=path" serves
# the file at path under the given name.
string(REPLACE "|" ";" FILES "${FILES}")
set(body "// Generated from the files of desktop/web; do not edit.\n#include \"shell/embedded_files.h\"\n\nnamespace kelo {\nnamespace {\n")
set(table "")
set(index 0)
foreach(entry IN LISTS FILES)
  if(entry MATCHES "^([^=]+)=(.+)$")
    set(name "${CMAKE_MATCH_1}")
    set(path "${CMAKE_MATCH_2}")
  else()
    set(name "${entry}")
    set(path "${BASE}/${entry}")
  endif()
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char file${index}[] = {${bytes}0};\n")
  string(APPEND table "    {\"${name}\", std::string_view(reinterpret_cast<const char*>(file${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nconst std::vector<EmbeddedFile>& embeddedFiles() {\n  static const std::vector<EmbeddedFile> files = {\n${table}  };\n  return files;\n}\n\n}  // namespace kelo\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
