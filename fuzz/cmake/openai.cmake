# Server-sent event lines (LineBuffer and handle_sse_line) and whole chat replies. sse.cpp and
# http.cpp hold no Asio code, so this links only the pure parts.
if(NOT TARGET orvel_url)
    orvel_module(url SOURCES ${PROJECT_SOURCE_DIR}/src/ai/url.cpp DEPS PkgConfig::IDN2)
endif()
add_executable(sse_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/sse_fuzz.cpp
                        ${PROJECT_SOURCE_DIR}/src/ai/sse.cpp ${PROJECT_SOURCE_DIR}/src/ai/http.cpp)
target_link_libraries(sse_fuzz PRIVATE orvel_url orvel_base)
