# Warnings every target of ours is built with (third-party code is not).
# KESTRIN_WERROR turns them into errors (the test command sets it). Warnings
# from third-party headers are silenced where those headers are included
# (system include folders, or a narrow pragma around the include), never here.
option(KESTRIN_WERROR "Treat the project's warnings as errors" OFF)
function(kestrin_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Woverloaded-virtual -Wimplicit-fallthrough
    -Wno-missing-field-initializers
    $<$<BOOL:${KESTRIN_WERROR}>:-Werror>)
endfunction()
