# Warnings apply to the project's own code only (Qt's and GoogleTest's headers are system headers).
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
                    -Wcast-align -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough)
if(TV_WERROR)
  add_compile_options(-Werror)
endif()
