# The fleet: the workstations' reports, their SQLite database in the server's
# state folder, and the administrator's pages. Apart from the rest of the server
# so that only it links SQLite.
find_package(SQLite3 REQUIRED)
add_library(quorvia_server_fleet STATIC
  src/fleet.cpp
  src/fleet_chart.cpp
  src/fleet_csv.cpp
  src/fleet_html.h
  src/fleet_page_html.cpp
  src/fleet_pages.cpp
  src/fleet_view.cpp
  src/fleet_report.cpp
  src/fleet_store.cpp
  src/rate_limiter.cpp
  include/server/fleet.h
  include/server/fleet_pages.h
  include/server/fleet_report.h
  include/server/fleet_store.h
  include/server/fleet_view.h
  include/server/rate_limiter.h)
add_library(Quorvia::ServerFleet ALIAS quorvia_server_fleet)
target_include_directories(quorvia_server_fleet PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(quorvia_server_fleet
  PUBLIC Quorvia::Protocol Quorvia::Platform quorvia_settings Qt6::Core
  PRIVATE SQLite::SQLite3 nlohmann_json::nlohmann_json Threads::Threads)
