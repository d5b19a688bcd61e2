# <camkit/version.h> from the project's version, under include/ in the
# build tree: the libraries' headers include it, and the install puts it
# beside them.
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${PROJECT_BINARY_DIR}/include/camkit/version.h
               @ONLY)
