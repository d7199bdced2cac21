# The layering of the source folders (scripts/check_layers.py): the tree as it is, and the
# checker itself against a copy of the tree with one breach put in per case.
add_test(NAME Layers.SourceTree
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/check_layers.py --root ${CMAKE_SOURCE_DIR}
                 --build ${CMAKE_BINARY_DIR})
add_test(NAME Layers.CheckerFindsBreaches
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_layers_test.py ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
set_tests_properties(Layers.SourceTree Layers.CheckerFindsBreaches PROPERTIES TIMEOUT 120)
