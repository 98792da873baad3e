# The strict readers of the local protocol: the frame body (envelope) reader and the chat request
# reader. Both are pure code over the JSON support in orvel_base.
add_executable(envelope_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/envelope_fuzz.cpp
                             ${PROJECT_SOURCE_DIR}/src/local/protocol.cpp
                             ${PROJECT_SOURCE_DIR}/src/ai/chat.cpp)
target_include_directories(envelope_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(envelope_fuzz PRIVATE orvel_base)

add_executable(chat_request_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/chat_request_fuzz.cpp
                                 ${PROJECT_SOURCE_DIR}/src/ai/chat.cpp)
target_include_directories(chat_request_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(chat_request_fuzz PRIVATE orvel_base)
