# The allowed dependencies between the project's library targets, in one place.
# tarnwick_check_dependencies() (run at the end of the top-level configure)
# refuses a library that links a project target not listed in its row, or a
# library without a row; docs/ARCHITECTURE.md carries the same table between
# its module-deps markers and the configure step checks that it matches.
# Outside libraries (Boost, OpenSSL, ...) are not checked here.
#
# tarnwick_allow(TARGET DEPS...): one row.

set(TARNWICK_ALLOWED_TARGETS "")
macro(tarnwick_allow target)
  list(APPEND TARNWICK_ALLOWED_TARGETS ${target})
  set(TARNWICK_ALLOWED_${target} ${ARGN})
endmacro()

tarnwick_allow(runtime)
tarnwick_allow(dir)
tarnwick_allow(logger runtime crash_report dir)
tarnwick_allow(events runtime)
tarnwick_allow(crash_report runtime)
tarnwick_allow(os runtime logger)
tarnwick_allow(latency_tracker runtime logger)
tarnwick_allow(metrics runtime logger)
tarnwick_allow(resolver runtime)
tarnwick_allow(tarnwick_identity os logger)
tarnwick_allow(tarnwick_protocol tarnwick_identity)
tarnwick_allow(tarnwick_core_config tarnwick_protocol tarnwick_identity runtime events)
tarnwick_allow(tarnwick_core_error tarnwick_core_config tarnwick_protocol tarnwick_identity)
tarnwick_allow(tarnwick_core_crypto tarnwick_core_error tarnwick_core_config tarnwick_protocol tarnwick_identity)
tarnwick_allow(tarnwick_core_ethernet tarnwick_core_crypto tarnwick_core_error tarnwick_protocol tarnwick_identity
  runtime logger)
tarnwick_allow(tarnwick_core_acl tarnwick_core_ethernet tarnwick_core_crypto tarnwick_core_error
  tarnwick_core_config tarnwick_protocol tarnwick_identity logger)
tarnwick_allow(tarnwick_core_transport tarnwick_protocol os)
tarnwick_allow(tarnwick_core_path tarnwick_core_transport tarnwick_core_config tarnwick_identity)
tarnwick_allow(tarnwick_core_orb tarnwick_core_config tarnwick_identity tarnwick_protocol runtime logger events
  crash_report tarnwick_core_transport latency_tracker metrics)
tarnwick_allow(tarnwick_core_p2p_upnp runtime logger crash_report tarnwick_identity os)
tarnwick_allow(tarnwick_core_p2p tarnwick_core_p2p_upnp latency_tracker tarnwick_core_config tarnwick_identity tarnwick_protocol runtime logger crash_report
  tarnwick_core_transport os)
tarnwick_allow(tarnwick_core_path_decision tarnwick_core_path tarnwick_core_orb tarnwick_core_p2p tarnwick_core_config
  logger)
tarnwick_allow(tarnwick_core_topology tarnwick_core_crypto tarnwick_core_path tarnwick_core_path_decision tarnwick_core_transport
  tarnwick_core_orb tarnwick_core_p2p tarnwick_core_config tarnwick_core_error tarnwick_protocol tarnwick_identity
  runtime events logger crash_report)
tarnwick_allow(tarnwick_core_network_path tarnwick_core_topology tarnwick_core_path tarnwick_identity runtime logger)
tarnwick_allow(tarnwick_core_network tarnwick_core_network_path tarnwick_core_topology tarnwick_core_acl
  tarnwick_core_ethernet tarnwick_core_crypto tarnwick_core_path tarnwick_core_transport tarnwick_core_config
  tarnwick_core_error tarnwick_protocol tarnwick_identity runtime events logger crash_report)
tarnwick_allow(tarnwick_core tarnwick_core_network tarnwick_core_topology tarnwick_core_orb tarnwick_core_p2p
  tarnwick_core_ethernet tarnwick_core_crypto tarnwick_core_transport tarnwick_core_config tarnwick_core_error
  tarnwick_protocol tarnwick_identity runtime logger crash_report)
tarnwick_allow(tarnwick_config tarnwick_core_config tarnwick_identity tarnwick_protocol runtime logger)
tarnwick_allow(unitap tarnwick_protocol runtime logger crash_report os)
tarnwick_allow(tarnwick_desktop_router runtime logger tarnwick_identity)
tarnwick_allow(tarnwick_desktop tarnwick_core tarnwick_core_network tarnwick_protocol tarnwick_identity unitap runtime logger
  metrics crash_report os)
tarnwick_allow(tarnwick_records tarnwick_protocol tarnwick_identity)
tarnwick_allow(tarnwick_daemon_lib dir logger crash_report events runtime os resolver tarnwick_protocol
  tarnwick_identity tarnwick_core_config tarnwick_core_path tarnwick_core_p2p tarnwick_core_orb tarnwick_core_topology
  tarnwick_core_network tarnwick_core tarnwick_config tarnwick_desktop tarnwick_desktop_router tarnwick_records)
tarnwick_allow(tarnwick_api tarnwick_daemon_lib tarnwick_records runtime logger crash_report metrics dir
  tarnwick_identity tarnwick_protocol os)
tarnwick_allow(tarnwick_cli tarnwick_records tarnwick_protocol tarnwick_identity os logger)
tarnwick_allow(tarnwick_daemon_entry tarnwick_api tarnwick_daemon_lib tarnwick_records tarnwick_identity logger runtime crash_report dir)
tarnwick_allow(tarnwick_testing_upnp_gateway)
tarnwick_allow(fake_relay_process)
tarnwick_allow(tarnwick_testing_control_server tarnwick_config)
tarnwick_allow(tarnwick_testing tarnwick_core tarnwick_core_network tarnwick_core_network_path tarnwick_core_topology
  tarnwick_core_acl tarnwick_core_ethernet tarnwick_core_crypto tarnwick_core_transport tarnwick_core_config
  tarnwick_protocol tarnwick_identity runtime logger)

# The rows as the markdown table of docs/ARCHITECTURE.md.
function(tarnwick_dependency_table out)
  set(text "| Target | May link |\n|---|---|\n")
  foreach(target ${TARNWICK_ALLOWED_TARGETS})
    set(deps "${TARNWICK_ALLOWED_${target}}")
    if(deps)
      list(JOIN deps ", " deps)
    else()
      set(deps "—")
    endif()
    string(APPEND text "| `${target}` | ${deps} |\n")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(tarnwick_check_dependencies)
  get_property(libraries GLOBAL PROPERTY TARNWICK_LIBRARIES)
  foreach(target ${libraries})
    if(NOT target IN_LIST TARNWICK_ALLOWED_TARGETS)
      message(FATAL_ERROR "${target} has no row in cmake/dependencies.cmake")
    endif()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(links ${target} LINK_LIBRARIES)
    endif()
    if(NOT links)
      continue()
    endif()
    foreach(link ${links})
      if(link IN_LIST TARNWICK_ALLOWED_TARGETS AND NOT link IN_LIST TARNWICK_ALLOWED_${target})
        message(FATAL_ERROR "${target} may not link ${link} (cmake/dependencies.cmake, docs/ARCHITECTURE.md)")
      endif()
    endforeach()
  endforeach()

  # docs/ARCHITECTURE.md shows the same table.
  set(doc ${PROJECT_SOURCE_DIR}/docs/ARCHITECTURE.md)
  tarnwick_dependency_table(expected)
  file(READ ${doc} text)
  string(FIND "${text}" "<!-- module-deps:begin -->\n" begin)
  string(FIND "${text}" "<!-- module-deps:end -->" end)
  if(begin EQUAL -1 OR end EQUAL -1)
    message(FATAL_ERROR "docs/ARCHITECTURE.md lacks the module-deps markers")
  endif()
  math(EXPR begin "${begin} + 27")
  math(EXPR length "${end} - ${begin}")
  string(SUBSTRING "${text}" ${begin} ${length} shown)
  if(NOT shown STREQUAL expected)
    file(WRITE ${PROJECT_BINARY_DIR}/module-deps.md "${expected}")
    message(FATAL_ERROR "docs/ARCHITECTURE.md's dependency table differs from cmake/dependencies.cmake; "
      "the table that matches is in ${PROJECT_BINARY_DIR}/module-deps.md")
  endif()
endfunction()
