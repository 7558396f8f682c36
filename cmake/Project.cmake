# Shared compile settings for the project's own targets.

set(KT_WARNINGS -Wall -Wextra -Wconversion -Wswitch-enum -Wshadow
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
if(KT_WERROR)
  list(APPEND KT_WARNINGS -Werror)
endif()

# GCC 12 at -O3 (the Release build) inlines libstdc++'s std::string code into
# ours and then takes its copies for overlapping ones ("accessing
# 9223372036854775810 or more bytes", GCC bugs 105329 and 105651). The other
# build types, and newer compilers, keep the check.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND KT_WARNINGS $<$<CONFIG:Release>:-Wno-restrict>)
endif()

if(KT_SANITIZE)
  add_compile_options(-fsanitize=${KT_SANITIZE} -fno-omit-frame-pointer)
  # A sanitizer's report needs file and line at least. A build that names
  # its own debug level keeps it: tools/test.sh asks for line tables only
  # (-g1), which halves the time an instrumented test takes to compile.
  string(TOUPPER "${CMAKE_BUILD_TYPE}" kt_config)
  if(NOT " ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${kt_config}} " MATCHES " -g")
    add_compile_options(-g)
  endif()
  # GCC's flow analysis gives false "may be used uninitialized" warnings on
  # instrumented standard-library code; the plain build keeps the warning.
  list(APPEND KT_WARNINGS $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  add_link_options(-fsanitize=${KT_SANITIZE})
  if(KT_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

find_package(Threads REQUIRED)

# kt_target_defaults(<target>): warnings and the project root as include path,
# so code includes "platform/serial.h", "link/frame.h" and so on.
function(kt_target_defaults target)
  target_compile_options(${target} PRIVATE ${KT_WARNINGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()
