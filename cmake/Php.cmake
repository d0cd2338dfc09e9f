# The embeddable PHP runtime: headers from php-config, the library by the bare file name that the
# engine loads when it starts (fixed here, at build time, from what the build found).
find_program(PHP_CONFIG NAMES php-config8.2 php-config REQUIRED)
execute_process(COMMAND ${PHP_CONFIG} --includes OUTPUT_VARIABLE _php_includes
                OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${PHP_CONFIG} --version OUTPUT_VARIABLE PHP_VERSION
                OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REPLACE "-I" "" _php_includes "${_php_includes}")
separate_arguments(PHP_INCLUDE_DIRS UNIX_COMMAND "${_php_includes}")
string(REGEX MATCH "^[0-9]+\\.[0-9]+" PHP_MAJOR_MINOR "${PHP_VERSION}")

find_library(PHP_LIBRARY NAMES php${PHP_MAJOR_MINOR} php REQUIRED)
get_filename_component(PHP_LIBRARY_REAL ${PHP_LIBRARY} REALPATH)
get_filename_component(PHP_LIBRARY_FILE_NAME ${PHP_LIBRARY_REAL} NAME)
message(STATUS "PHP ${PHP_VERSION}: ${PHP_LIBRARY_REAL}, loaded as ${PHP_LIBRARY_FILE_NAME}")
