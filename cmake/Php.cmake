# The embeddable PHP runtime that is installed: headers and version from its php-config, the
# library by the bare file name that the engine loads when it starts (fixed here, at build time,
# from what the build found). Where several runtimes are installed, KESTRIN_PHP_CONFIG chooses
# one (-DKESTRIN_PHP_CONFIG=/usr/bin/php-config8.4); the default is Debian's php-config.
find_program(KESTRIN_PHP_CONFIG NAMES php-config REQUIRED
             DOC "php-config of the PHP runtime to build against")
execute_process(COMMAND ${KESTRIN_PHP_CONFIG} --includes OUTPUT_VARIABLE _php_includes
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${KESTRIN_PHP_CONFIG} --version OUTPUT_VARIABLE PHP_VERSION
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${KESTRIN_PHP_CONFIG} --vernum OUTPUT_VARIABLE PHP_VERSION_ID
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${KESTRIN_PHP_CONFIG} --prefix OUTPUT_VARIABLE _php_prefix
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "-I" "" _php_includes "${_php_includes}")
separate_arguments(PHP_INCLUDE_DIRS UNIX_COMMAND "${_php_includes}")
string(REGEX MATCH "^[0-9]+\\.[0-9]+" PHP_MAJOR_MINOR "${PHP_VERSION}")
if(NOT PHP_MAJOR_MINOR)
  message(FATAL_ERROR "${KESTRIN_PHP_CONFIG} gave no PHP version: '${PHP_VERSION}'")
endif()

# Cached under the version, so that another choice of runtime finds its own library.
find_library(KESTRIN_PHP${PHP_MAJOR_MINOR}_LIBRARY NAMES php${PHP_MAJOR_MINOR}
             HINTS ${_php_prefix}/lib REQUIRED)
set(PHP_LIBRARY ${KESTRIN_PHP${PHP_MAJOR_MINOR}_LIBRARY})
get_filename_component(PHP_LIBRARY_REAL ${PHP_LIBRARY} REALPATH)
get_filename_component(PHP_LIBRARY_FILE_NAME ${PHP_LIBRARY_REAL} NAME)
# Debian's names for what comes with this version: the runtime's package, the command line and
# the CGI program (the benchmarks' and tests' peers), the folder of its ini files.
set(PHP_EMBED_PACKAGE libphp${PHP_MAJOR_MINOR}-embed)
set(PHP_CLI_NAME php${PHP_MAJOR_MINOR})
set(PHP_CGI_NAME php-cgi${PHP_MAJOR_MINOR})
set(PHP_EMBED_INI /etc/php/${PHP_MAJOR_MINOR}/embed/php.ini)
message(STATUS "PHP ${PHP_VERSION}: ${PHP_LIBRARY_REAL}, loaded as ${PHP_LIBRARY_FILE_NAME}")
