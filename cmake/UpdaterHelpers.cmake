# A library whose modules record their source name in the last error: __FILE__ is
# mapped to the path from the library's root, so no build path ever reaches a record.
function(updater_library name root)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${root}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "/include/")
  # platform/ is the production side of the platform seam: programs choose it at link time.
  list(FILTER srcs EXCLUDE REGEX "/platform/")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC "${root}/include" PRIVATE "${root}")
  target_compile_options(${name} PRIVATE "-fmacro-prefix-map=${root}/=")
endfunction()
