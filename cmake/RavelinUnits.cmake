# Run at install time (from RavelinInstall.cmake's install(CODE)): writes the service units from
# packaging/ravelin.service.in, which holds the one copy of their confinement.
#   ravelin.service    one device: settings in /etc/ravelin, state in /var/lib/ravelin
#   ravelin@.service   one instance per device: instance NAME has its settings in
#                      /etc/ravelin/NAME/config.ini and its state in /var/lib/ravelin/NAME
# In: RAVELIN_PACKAGING, RAVELIN_UNIT_DIR (absolute, DESTDIR not applied), RAVELIN_BINDIR,
# RAVELIN_WEBDIR.

set(RAVELIN_UNIT_NAME ravelin)
set(RAVELIN_UNIT_DEVICE "one serial device")
set(RAVELIN_UNIT_STATE /var/lib/ravelin)
set(RAVELIN_UNIT_STATE_DIRECTORY ravelin)
set(RAVELIN_UNIT_ETC /etc/ravelin)
set(RAVELIN_UNIT_CONDITION "")
set(RAVELIN_UNIT_PREPARE "")
set(RAVELIN_UNIT_ENVIRONMENT "")
set(unit "$ENV{DESTDIR}${RAVELIN_UNIT_DIR}/ravelin.service")
configure_file("${RAVELIN_PACKAGING}/ravelin.service.in" "${unit}" @ONLY)
message(STATUS "Installing: ${unit}")

# The instance makes its own links on each start where nothing is (the package's post-install
# makes them for the plain unit); a start without its settings fails instead of being skipped.
set(RAVELIN_UNIT_NAME "ravelin@NAME (for example ravelin@ttyUSB1)")
set(RAVELIN_UNIT_DEVICE "serial device %i")
set(RAVELIN_UNIT_STATE /var/lib/ravelin/%i)
set(RAVELIN_UNIT_STATE_DIRECTORY ravelin/%i)
set(RAVELIN_UNIT_ETC /etc/ravelin/%i)
set(RAVELIN_UNIT_CONDITION "AssertPathExists=/etc/ravelin/%i/config.ini\n")
set(RAVELIN_UNIT_PREPARE
    "ExecStartPre=/bin/sh -c 'cd /var/lib/ravelin/%i && \
{ [ -e config.ini ] || [ -L config.ini ] || ln -s /etc/ravelin/%i/config.ini config.ini; } && \
{ [ -e web ] || [ -L web ] || ln -s ${RAVELIN_WEBDIR} web; }'\n")
# The instance's name gives the MQTT client id its default, so two instances never share one.
set(RAVELIN_UNIT_ENVIRONMENT "Environment=RAVELIN_INSTANCE=%i\n")
set(unit "$ENV{DESTDIR}${RAVELIN_UNIT_DIR}/ravelin@.service")
configure_file("${RAVELIN_PACKAGING}/ravelin.service.in" "${unit}" @ONLY)
message(STATUS "Installing: ${unit}")
