# Include fences between the layers.
#
# Sources include project headers by their path from the top of the tree
# ("store/BirdFile.h", "Kelmarion2/common/qError.h"), but no target sees the
# whole tree: each one gets include folders of its own under the build tree
# that hold symlinks to just the source folders or headers it is given, and
# a target that links another sees what that one exposes. A header that is
# not staged for a target, or for something it links, does not resolve.

# kel_expose(<target> <PUBLIC|PRIVATE|INTERFACE> <path>...)
# Stages each path (a folder or a header, relative to the top of the source
# tree) for the target under the same relative path, and adds the staging
# folder as the target's include folder of that scope. The folder is emptied
# at its first use in a configure run, so headers renamed or removed since
# the last run are not reachable through stale links.
function(kel_expose target scope)
  string(TOLOWER ${scope} scope_name)
  set(stage ${CMAKE_BINARY_DIR}/layers/${target}/${scope_name})
  get_property(staged GLOBAL PROPERTY KEL_STAGED_${target}_${scope})
  if(NOT staged)
    set_property(GLOBAL PROPERTY KEL_STAGED_${target}_${scope} TRUE)
    file(REMOVE_RECURSE ${stage})
    file(MAKE_DIRECTORY ${stage})
    target_include_directories(${target} ${scope} ${stage})
  endif()
  foreach(path ${ARGN})
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${path})
      message(FATAL_ERROR "kel_expose(${target}): ${path} does not exist")
    endif()
    # Also stops a header from being staged inside a folder already staged
    # as a link, which would write into the source tree.
    if(EXISTS ${stage}/${path} OR IS_SYMLINK ${stage}/${path})
      message(FATAL_ERROR "kel_expose(${target}): ${path} is already staged")
    endif()
    get_filename_component(parent ${stage}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${path} ${stage}/${path} SYMBOLIC)
  endforeach()
endfunction()

# kel_expose_headers(<target> <scope> <folder> [EXCLUDE <regex>])
# Stages the headers of one source folder one by one (not the folder itself),
# leaving out those whose file name matches the regex. The list is checked
# again at every build, so an added or renamed header reconfigures.
function(kel_expose_headers target scope folder)
  cmake_parse_arguments(ARG "" "EXCLUDE" "" ${ARGN})
  file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/${folder}/*.h)
  set(kept)
  foreach(header ${headers})
    get_filename_component(name ${header} NAME)
    if(ARG_EXCLUDE AND name MATCHES "${ARG_EXCLUDE}")
      continue()
    endif()
    list(APPEND kept ${header})
  endforeach()
  kel_expose(${target} ${scope} ${kept})
endfunction()
