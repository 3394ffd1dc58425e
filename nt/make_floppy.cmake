# Writes a 1.44 MB FAT12 floppy image holding FILES (paths separated by '|') in its root,
# each under its name in upper case (8.3, as DOS and NT's setup loader read it).
#   cmake -DIMAGE=<out.img> -DFILES=<a|b|...> -DMKFS_FAT=<mkfs.fat> -DMCOPY=<mcopy> -P make_floppy.cmake
foreach(var IMAGE FILES MKFS_FAT MCOPY)
  if(NOT ${var})
    message(FATAL_ERROR "make_floppy.cmake: ${var} is not set")
  endif()
endforeach()
string(REPLACE "|" ";" files "${FILES}")

file(REMOVE ${IMAGE})
# 1440 KiB: mkfs.fat gives it the standard floppy layout (media 0xF0, 18 sectors a track,
# 2 heads, 224 root entries). A fixed volume ID and --invariant keep the image the same
# from build to build, apart from the files' dates.
execute_process(COMMAND ${MKFS_FAT} -C --invariant -n KOVA -i 4B4F5641 ${IMAGE} 1440
                OUTPUT_QUIET RESULT_VARIABLE rc ERROR_VARIABLE err)
if(rc)
  file(REMOVE ${IMAGE})
  message(FATAL_ERROR "mkfs.fat failed: ${err}")
endif()
foreach(path ${files})
  get_filename_component(name ${path} NAME)
  string(TOUPPER ${name} dos_name)
  execute_process(COMMAND ${MCOPY} -i ${IMAGE} ${path} ::/${dos_name}
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(rc)
    file(REMOVE ${IMAGE})
    message(FATAL_ERROR "mcopy ${name} failed: ${err}")
  endif()
endforeach()
