# cmake -DOUT=DIR -P cabinet_fixtures.cmake: the cabinets the expansion tests read, made with gcab.
# Contents come from a fixed seed and every file gets one fixed date, so the cabinets come out the same on
# every build (gcab dates entries by the file's modification time).
file(MAKE_DIRECTORY ${OUT})

# About 94 KB of text that compresses to three MSZIP blocks.
set(text "")
foreach(line RANGE 1 1690)
  string(RANDOM LENGTH 48 ALPHABET "abcdefgh  " RANDOM_SEED ${line} words)
  string(APPEND text "${line}: ${words}\n")
endforeach()
file(WRITE ${OUT}/setup.exe "${text}")
file(WRITE ${OUT}/second.txt "the second file of the cabinet\n")
file(WRITE ${OUT}/readme.txt "a single file that is not called setup.exe\n")

set(ENV{TZ} UTC)
foreach(name setup.exe second.txt readme.txt)
  execute_process(COMMAND touch -d "2021-03-04 05:06:08" ${name} WORKING_DIRECTORY ${OUT} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
# Each entry: the cabinet, then its files in order.
foreach(entry "one.cab;setup.exe" "two.cab;setup.exe;second.txt" "named.cab;readme.txt")
  list(POP_FRONT entry cabinet)
  file(REMOVE ${OUT}/${cabinet})
  execute_process(COMMAND gcab -c -z ${cabinet} ${entry} WORKING_DIRECTORY ${OUT} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
