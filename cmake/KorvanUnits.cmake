# The library's units as CMakeLists.txt lists them, once, in the groups of its unity build; the
# checks that keep that list and src/ in step.
#
# korvan_library_units(<groups...>) takes the groups, each a string of unit names (src/<unit>.cpp;
# a unit of a subfolder is named with it, output/HDF5File), and refuses at configure time, naming
# the files:
# - a unit listed twice, or listed without its src/<unit>.cpp;
# - a .cpp file of src/ or of its subfolders that no group lists (a new or renamed file);
# - two units of one group that define a file-local name of the same spelling: a unity group is
#   one translation unit, where such names clash, or where one overload silently takes the calls
#   meant for the other.
# It sets KORVAN_LIBRARY_UNITS (every unit) and KORVAN_LIBRARY_SOURCES (their paths), and with
# KORVAN_UNITY_BUILD gives each source of a group of two or more units its UNITY_GROUP; a group of
# one unit is compiled alone.
#
# File-local names are those a source defines in its anonymous namespaces (`namespace {` up to
# `}  // namespace`), found as clang-format lays them out: a declaration's first line at column 0.
# Names the headers declare are not file-local: two definitions of one of them fail at the link
# whatever the grouping.

# The names that `source` defines at the top level of its anonymous namespaces, into `out`.
function(korvan_file_local_names source out)
    # Lines as a CMake list, which takes ; and unbalanced [ ] for its own: both become "(", the
    # same delimiter for what follows.
    file(READ "${source}" text)
    string(REGEX REPLACE "[][;]" "(" text "${text}")
    string(REPLACE "\n" ";" lines "${text}")
    set(names "")
    set(depth 0)
    foreach(line IN LISTS lines)
        if(line MATCHES "^namespace {")
            math(EXPR depth "${depth} + 1")
        elseif(depth GREATER 0 AND line MATCHES "^}  // namespace$")
            math(EXPR depth "${depth} - 1")
        elseif(depth GREATER 0 AND line MATCHES "^[A-Za-z_]")
            # Attributes name nothing, nor do template heads, aliases of namespaces and access
            # specifiers.
            string(REGEX REPLACE "^((__attribute__)?\\(\\([^)]*\\)\\) *)+" "" line "${line}")
            if(line MATCHES "^(template|namespace|public:|protected:|private:)")
                continue()
            elseif(line MATCHES "^(enum class|struct|class|union|enum) +([A-Za-z_][A-Za-z0-9_]*)")
                list(APPEND names "${CMAKE_MATCH_2}")
            elseif(line MATCHES "^using +([A-Za-z_][A-Za-z0-9_]*) *=")
                list(APPEND names "${CMAKE_MATCH_1}")
            elseif(line MATCHES "^typedef ")
                # The last word before an attribute or the end.
                string(REGEX REPLACE " *(__attribute__.*|\\(.*)$" "" line "${line}")
                string(REGEX MATCH "[A-Za-z_][A-Za-z0-9_]*$" name "${line}")
                list(APPEND names "${name}")
            elseif(line MATCHES "^([^(={]*[^A-Za-z0-9_])?([A-Za-z_][A-Za-z0-9_]*) *[(={]")
                # A variable or a function: the name before the first (, =, [, { or ;.
                list(APPEND names "${CMAKE_MATCH_2}")
            endif()
        endif()
    endforeach()
    set(${out} "${names}" PARENT_SCOPE)
endfunction()

function(korvan_library_units)
    set(directory "${PROJECT_SOURCE_DIR}/src")
    set(units "")
    set(sources "")
    set(problems "")
    set(group 0)
    foreach(members IN LISTS ARGN)
        separate_arguments(members)
        list(LENGTH members size)
        # name -> unit of this group that defines it
        set(seen "")
        foreach(unit IN LISTS members)
            set(source "${directory}/${unit}.cpp")
            if(unit IN_LIST units)
                string(APPEND problems "\n  ${unit} is listed twice")
            elseif(NOT EXISTS "${source}")
                string(APPEND problems "\n  ${unit} is listed, but src/${unit}.cpp does not exist")
            else()
                korvan_file_local_names("${source}" names)
                list(REMOVE_DUPLICATES names)
                foreach(name IN LISTS names)
                    list(FIND seen "${name}" index)
                    if(index GREATER_EQUAL 0)
                        math(EXPR index "${index} + 1")
                        list(GET seen ${index} other)
                        string(APPEND problems "\n  src/${other}.cpp and src/${unit}.cpp, one "
                               "unity group, both define the file-local name ${name}: rename one "
                               "or move a unit to another group")
                    else()
                        list(APPEND seen "${name}" "${unit}")
                    endif()
                endforeach()
                if(KORVAN_UNITY_BUILD AND size GREATER 1)
                    set_source_files_properties("${source}" PROPERTIES
                                                UNITY_GROUP library${group})
                endif()
            endif()
            list(APPEND units "${unit}")
            list(APPEND sources "${source}")
        endforeach()
        math(EXPR group "${group} + 1")
    endforeach()
    file(GLOB_RECURSE present CONFIGURE_DEPENDS "${directory}/*.cpp")
    foreach(source IN LISTS present)
        file(RELATIVE_PATH unit "${directory}" "${source}")
        string(REGEX REPLACE "\\.cpp$" "" unit "${unit}")
        if(NOT unit IN_LIST units)
            string(APPEND problems "\n  src/${unit}.cpp is in no group: add ${unit} to one in "
                   "CMakeLists.txt")
        endif()
    endforeach()
    if(problems)
        message(FATAL_ERROR "The library's units and src/ disagree:${problems}")
    endif()
    # In the order of their names, so that a group's translation unit takes its files in the order
    # a listing of src/ gives, whatever the order of the group's line.
    list(SORT sources)
    set(KORVAN_LIBRARY_UNITS "${units}" PARENT_SCOPE)
    set(KORVAN_LIBRARY_SOURCES "${sources}" PARENT_SCOPE)
endfunction()

# The paths of some of the listed units, into `out`; a name that is not a listed unit is refused.
function(korvan_unit_sources out)
    set(sources "")
    foreach(unit IN LISTS ARGN)
        if(NOT unit IN_LIST KORVAN_LIBRARY_UNITS)
            message(FATAL_ERROR "${unit} is not one of the library's units")
        endif()
        list(APPEND sources "${PROJECT_SOURCE_DIR}/src/${unit}.cpp")
    endforeach()
    set(${out} "${sources}" PARENT_SCOPE)
endfunction()
