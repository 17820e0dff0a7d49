# Makes a manual page from its Markdown source, at build time: the source's
# first line, its title on the web ("# NAME(SECTION)"), becomes the page's
# .TH line with DATE and VERSION; go-md2man turns the rest into roff; gzip
# compresses it as Debian wants it. Run as
#   cmake -DSOURCE=docs/X.1.md -DOUTPUT=build/man/X.1 -DGO_MD2MAN=...
#         -DDATE=YYYY-MM-DD -DVERSION=... [-DGZIP=...] -P man_page.cmake
# and writes OUTPUT, and OUTPUT.gz where GZIP is given.
file(READ ${SOURCE} text)
if(NOT text MATCHES "^# ([a-z_]+)\\(([1-8])\\)\n")
  message(FATAL_ERROR "${SOURCE}: the first line is not \"# name(section)\"")
endif()
string(TOUPPER ${CMAKE_MATCH_1} name)
set(section ${CMAKE_MATCH_2})
string(FIND "${text}" "\n" end_of_title)
math(EXPR start "${end_of_title} + 1")
string(SUBSTRING "${text}" ${start} -1 body)
# go-md2man passes a line that starts with a dot or a quote on as it is,
# where roff takes it for a request: say so rather than lose the line.
if(body MATCHES "\n[ \t]*([.'][^\n]*)")
  message(FATAL_ERROR "${SOURCE}: a line starts with a dot or a quote, "
    "which roff takes for a request; reflow it: ${CMAKE_MATCH_1}")
endif()
set(markdown ${OUTPUT}.md)
file(WRITE ${markdown} "% ${name} ${section} \"${DATE}\" "
  "\"parse_logo_bin ${VERSION}\" \"User Commands\"\n${body}")
execute_process(COMMAND ${GO_MD2MAN} -in ${markdown} -out ${OUTPUT}
  RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0 OR errors)
  message(FATAL_ERROR "go-md2man failed on ${SOURCE} (${result}): ${errors}")
endif()
if(GZIP)
  execute_process(COMMAND ${GZIP} -9nc ${OUTPUT} OUTPUT_FILE ${OUTPUT}.gz
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip ${OUTPUT} failed: ${result}")
  endif()
endif()
