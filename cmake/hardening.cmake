# Debian's hardening flags, taken from dpkg-buildflags as a package build
# takes them: fortified libc calls (_FORTIFY_SOURCE), the strong stack
# protector, format checks, and relocations bound at start and then made
# read-only (relro, now). NODRA_HARDENING is what DEB_BUILD_MAINT_OPTIONS
# gets after "hardening=", such as "+all" or "+all,-fortify".
set(NODRA_HARDENING "+all" CACHE STRING "Hardening features, as dpkg-buildflags takes them after hardening=")
find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)

set(hardening ${NODRA_HARDENING})
# The sanitizers intercept the libc calls themselves: fortified versions would
# be checked twice, or bypass the interceptors. Without optimisation glibc
# does not fortify at all, and warns.
if(NODRA_SANITIZE OR NODRA_FUZZ OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  string(APPEND hardening ",-fortify")
endif()

# The build type keeps its own optimisation (-O3 for Release); dpkg's -g
# stays, for the debug-symbol package. dpkg's own file-prefix map is relative
# to the directory it runs in: the one below maps the source root instead, so
# that no path of the build machine lands in the binary.
function(nodra_buildflags variable flag)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env
            "DEB_BUILD_MAINT_OPTIONS=hardening=${hardening} reproducible=-fixfilepath,-fixdebugpath"
            "DEB_${flag}_MAINT_STRIP=-O2"
            ${DPKG_BUILDFLAGS} --get ${flag}
    OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(value UNIX_COMMAND "${value}")
  set(${variable} ${value} PARENT_SCOPE)
endfunction()

nodra_buildflags(cxxflags CXXFLAGS)
nodra_buildflags(cppflags CPPFLAGS)
nodra_buildflags(ldflags LDFLAGS)
# With every symbol bound at start (bind-now), a call into a shared library
# goes straight through its GOT entry instead of through a PLT stub.
add_compile_options(${cppflags} ${cxxflags} -ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -fno-plt)
add_link_options(${ldflags})
message(STATUS "Hardening (${hardening}): ${cppflags};${cxxflags} | ${ldflags}")
