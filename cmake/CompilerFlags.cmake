# One interface target carries the warning flags for every target of the project.
add_library(pellimore_flags INTERFACE)
target_compile_options(pellimore_flags INTERFACE -Wall -Wextra)
target_compile_definitions(pellimore_flags INTERFACE
  QT_DISABLE_DEPRECATED_BEFORE=0x060000)
