# cmake -DSTAGE=<folder> -DVERSION=<x.y.z> -DOUT=<file.msi> -DWXS_IN=<ravelin.wxs.in>
#       -DWIXL=<wixl> -DMSIBUILD=<msibuild> -P make_msi.cmake
# Builds ravelin.msi from a staged folder (ravelin.exe, ferrolib.dll, README-Windows.txt,
# config.ini, web/). A script of its own so that a test can build the same files as a higher
# version.
file(GLOB web RELATIVE ${STAGE}/web ${STAGE}/web/*)
list(SORT web)
set(MSI_WEB_COMPONENTS "")
set(MSI_WEB_REFS "")
set(i 0)
foreach(f ${web})
  math(EXPR i "${i} + 1")
  string(APPEND MSI_WEB_COMPONENTS
    "            <Component Id=\"Web${i}\" Guid=\"*\" Win64=\"yes\"><File Id=\"web${i}\" Source=\"web/${f}\" Name=\"${f}\" KeyPath=\"yes\"/></Component>\n")
  string(APPEND MSI_WEB_REFS "      <ComponentRef Id=\"Web${i}\"/>\n")
endforeach()
set(MSI_VERSION ${VERSION})
configure_file(${WXS_IN} ${STAGE}/ravelin.wxs @ONLY)
execute_process(COMMAND ${WIXL} -a x64 -o ${OUT} ravelin.wxs WORKING_DIRECTORY ${STAGE}
                RESULT_VARIABLE rc ERROR_VARIABLE err)
# (wixl's warnings about attributes it does not know are the two set below.)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "wixl failed: ${err}")
endif()
# What wixl cannot say itself: config.ini is never overwritten and stays on removal (attributes
# 64-bit 256 + NeverOverwrite 128 + Permanent 16), and SERVICE reaches the installing service.
foreach(query
    "UPDATE `Component` SET `Attributes` = 400 WHERE `Component` = 'Settings'"
    "UPDATE `Property` SET `Value` = 'WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;SERVICE' WHERE `Property` = 'SecureCustomProperties'")
  execute_process(COMMAND ${MSIBUILD} ${OUT} -q "${query}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "msibuild could not change ${OUT}: ${query}")
  endif()
endforeach()
