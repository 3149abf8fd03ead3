# Every target of ours links corvane_warnings.
add_library(corvane_warnings INTERFACE)
target_compile_options(corvane_warnings INTERFACE -Wall -Wextra -Wshadow -Wconversion)
# 32-bit ARM's GCC notes at every std::vector iterator passed by value that GCC 7.1 changed how
# such a record is passed: it matters only when linking with code built by GCC 6 or older.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  target_compile_options(corvane_warnings INTERFACE -Wno-psabi)
endif()
if(CORVANE_WERROR)
  target_compile_options(corvane_warnings INTERFACE -Werror)
endif()
