# The hardening a Debian package gets from dpkg-buildflags (with hardening=+all), also in the
# plain build: a program that parses HTTP from the network should not need a package to get it.
#   -fstack-protector-strong    canaries in functions with arrays or address-taken locals
#   -D_FORTIFY_SOURCE=2         checked memcpy, snprintf, read ... where sizes are known
#                               (needs the optimiser: left out of Debug builds)
#   -Wformat -Werror=format-security
#   -Wl,-z,relro -Wl,-z,now     full RELRO: the GOT read-only after start
#   PIE                         position-independent executables (check_pie_supported)
# The package build turns this off (RAVELIN_HARDENING=OFF) and passes dpkg-buildflags' own
# flags instead, so that nothing is given twice. Sanitizer and fuzz builds keep their own
# runtime, Windows builds their own linker.
option(RAVELIN_HARDENING "Stack protector, _FORTIFY_SOURCE, full RELRO and PIE" ON)

if(RAVELIN_HARDENING AND NOT WIN32 AND RAVELIN_SANITIZE STREQUAL "" AND NOT RAVELIN_FUZZ)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
  include(CheckPIESupported)
  check_pie_supported()
endif()
