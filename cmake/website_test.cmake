# The website's unit test packs small test sites with the build's packer and
# serves them with the engine's web server.
function(qv_website_test_setup)
  if(TARGET website_test)
    add_dependencies(website_test archive_pack)
    target_compile_definitions(website_test PRIVATE QV_ARCHIVE_PACK="$<TARGET_FILE:archive_pack>")
  endif()
endfunction()
cmake_language(DEFER CALL qv_website_test_setup)
