# Writes the gzipped manual page of one tool (cmake -P, run at build time).
#
# help2man makes the page from the tool's --help, with the sections of INCLUDE added: --help holds
# every option, exit status and environment variable, INCLUDE only what --help cannot say (the
# other pages and documents to read). help2man takes the "Exit status:" list after the options for
# a subsection of OPTIONS; it becomes the page's EXIT STATUS section, where manual pages keep it.
# When help2man is missing or fails, the page holds the --help text as it is, with the sections of
# INCLUDE; a tool without a --help that succeeds gets a page of those sections alone: a missing
# help text never breaks the build.
#   -D TOOL=name TOOL_DIR=dir DESCRIPTION=text VERSION=x.y.z INCLUDE=file.h2m HELP2MAN=path
#   -D OUTPUT=file.1.gz
foreach(argument TOOL TOOL_DIR DESCRIPTION VERSION INCLUDE OUTPUT)
  if(NOT DEFINED ${argument})
    message(FATAL_ERROR "GenerateManPage.cmake: ${argument} is not given")
  endif()
endforeach()

# The tool runs by its bare name, so that a usage line that shows argv[0] names no build folder.
set(ENV{PATH} "${TOOL_DIR}:$ENV{PATH}")
set(page "${OUTPUT}.roff")
file(REMOVE "${page}" "${page}.gz")

set(made_by_help2man FALSE)
execute_process(COMMAND "${TOOL}" --help RESULT_VARIABLE help_status OUTPUT_VARIABLE help_text
                ERROR_QUIET TIMEOUT 30)
if(HELP2MAN)
  if(help_status EQUAL 0 AND NOT help_text STREQUAL "")
    execute_process(
      COMMAND "${HELP2MAN}" --no-info --no-discard-stderr --section=1 "--version-string=${VERSION}"
              "--name=${DESCRIPTION}" "--include=${INCLUDE}" "--output=${page}" "${TOOL}"
      RESULT_VARIABLE help2man_status ERROR_VARIABLE help2man_errors TIMEOUT 60)
    if(help2man_status EQUAL 0 AND EXISTS "${page}")
      set(made_by_help2man TRUE)
      file(READ "${page}" roff)
      string(REPLACE ".SS \"Exit status:\"" ".SH \"EXIT STATUS\"" roff "${roff}")
      file(WRITE "${page}" "${roff}")
    else()
      message(WARNING "help2man failed on ${TOOL} (${help2man_errors}); writing a short page")
    endif()
  endif()
endif()

if(NOT made_by_help2man)
  string(TOUPPER "${TOOL}" title)
  string(TIMESTAMP month "%B %Y" UTC)
  file(READ "${INCLUDE}" sections)
  string(REGEX REPLACE "(^|\n)\\[([^]\n]+)\\]" "\\1.SH \\2" sections "${sections}")
  string(REPLACE "-" "\\-" escaped_tool "${TOOL}")
  set(description "${DESCRIPTION}.\nRun\n.B ${escaped_tool} \\-\\-help\nfor its options.\n")
  if(help_status EQUAL 0 AND NOT help_text STREQUAL "")
    # The help text verbatim: backslashes escaped, and no line starting with a control character.
    string(REPLACE "\\" "\\e" help_text "${help_text}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help_text "${help_text}")
    set(description ".nf\n${help_text}.fi\n")
  endif()
  file(WRITE "${page}"
    ".TH ${title} \"1\" \"${month}\" \"${TOOL} ${VERSION}\" \"User Commands\"\n"
    ".SH NAME\n${escaped_tool} \\- ${DESCRIPTION}\n"
    ".SH DESCRIPTION\n${description}"
    "${sections}")
endif()

# gzip -n: no name or time stamp in the archive, so the same page compresses to the same bytes.
execute_process(COMMAND gzip -9n "${page}" RESULT_VARIABLE gzip_status)
if(NOT gzip_status EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${page}")
endif()
file(RENAME "${page}.gz" "${OUTPUT}")
