# KESTRIN_SANITIZE=address,undefined or KESTRIN_SANITIZE=thread applies the
# sanitizers to everything built after this point, third-party code included,
# so reports are not missed across library boundaries.
if(KESTRIN_SANITIZE)
  string(REPLACE "," ";" _sanitizers "${KESTRIN_SANITIZE}")
  foreach(_s IN LISTS _sanitizers)
    if(NOT _s MATCHES "^(address|undefined|thread|leak)$")
      message(FATAL_ERROR "Unknown sanitizer '${_s}'")
    endif()
  endforeach()
  if("thread" IN_LIST _sanitizers AND "address" IN_LIST _sanitizers)
    message(FATAL_ERROR "The thread and address sanitizers cannot be combined")
  endif()
  string(REPLACE ";" "," _list "${_sanitizers}")
  add_compile_options(-fsanitize=${_list} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_list})
endif()
