# The fuzz targets: name, source, and for the data files the file the source reads. The clang
# project builds them; the main build makes one regression test per target from corpus/<name>/.
set(KEST_FUZZ_TARGETS json_strict gateway_lines pairing_string bridge_args relay_protocol
  pairings_file ssh_hosts_file machines_file telemetry_file relay_key_file)
set(KEST_FUZZ_SOURCE_json_strict json_strict.cpp)
set(KEST_FUZZ_SOURCE_gateway_lines gateway_lines.cpp)
set(KEST_FUZZ_SOURCE_pairing_string pairing_string.cpp)
set(KEST_FUZZ_SOURCE_bridge_args bridge_args.cpp)
set(KEST_FUZZ_SOURCE_relay_protocol relay_protocol.cpp)
list(APPEND KEST_FUZZ_TARGETS gateway_result_scan slack_permalink)
set(KEST_FUZZ_SOURCE_gateway_result_scan gateway_result_scan.cpp)
set(KEST_FUZZ_SOURCE_slack_permalink slack_permalink.cpp)
set(i 1)
foreach(t pairings_file ssh_hosts_file machines_file telemetry_file relay_key_file)
  set(KEST_FUZZ_SOURCE_${t} data_file.cpp)
  set(KEST_FUZZ_DEFINE_${t} KEST_FUZZ_FILE=${i})
  math(EXPR i "${i} + 1")
endforeach()
