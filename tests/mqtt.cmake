# Readings to an MQTT broker: the URL, the message, and the client against
# a real broker.
tavrix_add_test(mqtt_text_test
  ${CMAKE_CURRENT_LIST_DIR}/mqtt/mqtt_url_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mqtt/mqtt_message_test.cpp)
tavrix_add_test(mqtt_broker_test ${CMAKE_CURRENT_LIST_DIR}/mqtt/mqtt_broker_test.cpp)
# Readings to a broker end to end, inside tavrix_sim's testbed.
if(TARGET tavrix_sim)
  # The broker away for 30 s, then the kept readings' backoff: over a
  # minute (times the machine's scale).
  set(TAVRIX_TEST_TIMEOUT_e2e_mqtt_test 150)
  tavrix_add_test(e2e_mqtt_test ${CMAKE_CURRENT_LIST_DIR}/e2e_mqtt_test.cpp)
  add_dependencies(e2e_mqtt_test tavrix_sim tavrix_http)
endif()
