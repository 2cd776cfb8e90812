# The tests that take longest, with their seconds on a 15-processor machine. CTest starts the tests
# of a run in descending order of cost; without a record of an earlier run in the build folder (a
# fresh clone) every test costs the same and they start in the order they were added, which left a
# long test added late running alone at the end. Only the order matters, not the figures. A folder
# may set a test's cost itself (tests/platform/host/pulse).
set(ZOLV_TEST_COSTS
  test_denoise_on_server=250
  test_engine_takeover_server=154
  test_engine_sound_server_faults=125
  test_effect_pages_sound_server_xvfb=80
  test_effect_pages_sound_server_xvfb_shard2=80
  test_effect_pages_sound_server=80
  test_effect_pages_sound_server_shard2=80
  test_engine_sound_server_faults_shard2=70
  test_main_window_xvfb=65
  test_soundboard_sound_server=56
  test_main_window=55
  test_drift_run=53
  test_desktop_screenshots=50
  test_plugin_state_store_processes=48
  test_backend_wire=48
  test_spectral_pitch_accuracy=45
  test_external_sound_server_run=44
  test_main_window_walk_settings_shortcuts_xvfb=43
  test_input_run=43
  test_main_window_walk_main_window_xvfb=42
  test_preset_library_crash=42
  test_sound_effect_play_on_server=41
  test_guardian_server=41
  test_effect_editor_sound_server_xvfb=40
  test_main_window_walk_xvfb=38
  test_effect_editor_sound_server=39
  test_prepared_change_playback=34
  test_main_window_walk_settings_shortcuts=33
  test_engine_routing_program=33
  test_main_window_walk_main_window=32
  test_workspace_sound_server=32
  test_workspace_controller=32
  test_sound_effect_load_fuzz=28
  test_effect_editor_screenshots=28
  test_main_window_walk=29
  test_effect_chain_sound_server=28
  test_desktop_isolated=25
  test_preset_files=24
  test_shell_engine=21
  test_desktop_program=21
  test_prepared_session_change=20
  test_external_music_server=19
  test_external_sources_on_server=18
  test_session_edits_on_server=17
  test_effect_controls=17
  test_engine_sound_server_pairing=20
  test_engine_sound_server_switches=15
  test_devices_dialog=15
)
