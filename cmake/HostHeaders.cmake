# Header-only libraries for a cross build: the host's copies, each linked into
# a folder of their own so that no other host header can shadow mingw's.
#   tunvora_host_headers(<name>...)   e.g. nlohmann asio asio.hpp
set(TUNVORA_HOST_INCLUDE ${PROJECT_BINARY_DIR}/host-include)
function(tunvora_host_headers)
  file(MAKE_DIRECTORY ${TUNVORA_HOST_INCLUDE})
  foreach(name ${ARGN})
    if(NOT EXISTS ${TUNVORA_HOST_INCLUDE}/${name})
      file(CREATE_LINK /usr/include/${name} ${TUNVORA_HOST_INCLUDE}/${name} SYMBOLIC)
    endif()
  endforeach()
endfunction()

tunvora_host_headers(nlohmann)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${TUNVORA_HOST_INCLUDE})
