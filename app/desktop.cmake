# The desktop half of the program: configuration, run_desktop, the embedded
# page and icon, and the desktop entry written beside bin/.
set(entry_dir ${CMAKE_CURRENT_SOURCE_DIR}/entry)
target_sources(sonaline_entry PRIVATE
  ${entry_dir}/context_thread.cpp
  ${entry_dir}/desktop.cpp
  ${entry_dir}/desktop_config.cpp
  ${entry_dir}/embedded_icon.cpp
)
target_link_libraries(sonaline_entry PUBLIC sonaline_shell)

# The page's three files, from its build output.
set(SONALINE_PAGE_FILES index.html assets/index-DqU0V9AP.js assets/index-CLzTrO5X.css)
sonaline_embed_files(sonaline_entry FUNCTION embedded_page_files BASE_DIR ${SONALINE_PAGE_DIR} FILES ${SONALINE_PAGE_FILES})
add_dependencies(sonaline_entry sonaline_page)
target_sources(sonaline_entry PRIVATE ${entry_dir}/embedded_page.cpp)

# The icon, drawn at build time.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ICON_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
add_executable(sonaline_make_icon ${entry_dir}/icon/make_icon.cpp)
target_link_libraries(sonaline_make_icon PRIVATE PkgConfig::ICON_PIXBUF)
set(SONALINE_ICON_RGBA ${CMAKE_BINARY_DIR}/generated/icon-512.rgba)
set(SONALINE_ICON_PNG ${CMAKE_BINARY_DIR}/share/icons/hicolor/512x512/apps/${SONALINE_IDENTIFIER}.png)
add_custom_command(
  OUTPUT ${SONALINE_ICON_RGBA} ${SONALINE_ICON_PNG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated ${CMAKE_BINARY_DIR}/share/icons/hicolor/512x512/apps
  COMMAND sonaline_make_icon ${SONALINE_ICON_RGBA} ${SONALINE_ICON_PNG}
  DEPENDS sonaline_make_icon
  COMMENT "Drawing the application icon")
add_custom_target(sonaline_icon DEPENDS ${SONALINE_ICON_RGBA} ${SONALINE_ICON_PNG})
add_dependencies(sonaline_entry sonaline_icon)
set_source_files_properties(${entry_dir}/embedded_icon.cpp PROPERTIES OBJECT_DEPENDS ${SONALINE_ICON_RGBA})
target_compile_definitions(sonaline_entry PRIVATE SONALINE_ICON_RGBA="${SONALINE_ICON_RGBA}")

configure_file(${entry_dir}/desktop_entry.in
  ${CMAKE_BINARY_DIR}/share/applications/${SONALINE_IDENTIFIER}.desktop @ONLY)
