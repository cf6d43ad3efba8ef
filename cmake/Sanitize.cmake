# KEST_SANITIZE builds every native target with AddressSanitizer and UndefinedBehaviorSanitizer
# (`scripts/test --sanitize` makes such a build in build-asan/). Undefined behaviour stops the
# program, so a report fails its test rather than scrolling past. scripts/test sets the run-time
# options; cmake/sanitizers/ holds the suppressions of known reports, each with its reason.
option(KEST_SANITIZE "build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(KEST_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
