# The catalogue's lookup code needs a table: its own test checks the shipped one byte for byte,
# the store's tests use the fixture table, whose small model files lie in tests/fixtures.
if(TARGET catalog_test)
    target_link_libraries(catalog_test PRIVATE orvel_catalog_table)
endif()
if(TARGET store_test)
    target_link_libraries(store_test PRIVATE orvel_catalog_fixture)
endif()
