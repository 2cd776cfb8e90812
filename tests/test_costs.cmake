# The tests that take longest, with their seconds on a 15-processor machine. CTest starts the tests
# of a run in descending order of cost; without a record of an earlier run in the build folder (a
# fresh clone) every test costs the same and they start in the order they were added, which left a
# long test added late running alone at the end. Only the order matters, not the figures. A folder
# may set a test's cost itself (tests/platform/host/pulse).
set(ZOLV_TEST_COSTS
  test_engine_sound_server_faults=197
  test_main_window_xvfb=192
  test_main_window=163
  test_desktop_screenshots=159
  test_drift_run=55
  test_guardian_server=48
  test_backend_wire=48
  test_plugin_state_store_processes=47
  test_input_run=47
  test_external_sound_server_run=44
  test_sound_effect_play_on_server=41
  test_spectral_pitch_accuracy=39
  test_effect_editor_sound_server_xvfb=39
  test_effect_editor_sound_server=38
  test_prepared_change_playback=34
  test_workspace_sound_server=33
  test_engine_routing_program=33
  test_sound_effect_load_fuzz=32
  test_workspace_controller=29
  test_desktop_isolated=24
  test_shell_engine=21
  test_effect_chain_sound_server=21
  test_desktop_program=21
  test_prepared_session_change=19
  test_external_music_server=19
  test_session_edits_on_server=17
  test_external_sources_on_server=17
  test_engine_sound_server_switches=15
)
