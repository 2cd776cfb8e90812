# The tests that take longest, with their seconds on a 15-processor machine. CTest starts the tests
# of a run in descending order of cost; without a record of an earlier run in the build folder (a
# fresh clone) every test costs the same and they start in the order they were added, which left a
# long test added late running alone at the end. Only the order matters, not the figures. A folder
# may set a test's cost itself (tests/platform/host/pulse).
set(ZOLV_TEST_COSTS
  # The window tests come first, above every other: the longest of the tests not labelled realtime,
  # and in the realtime phase the two that take two of CTest's slots (PROCESSORS 2), which start
  # only when two are free at once, which the one-slot tests, starting whenever one is, never leave
  # while any wait; ranked by their seconds they waited to the end of the run and ran one by one
  # there, a third of the slots idle (two minutes on two processors).
  test_effect_pages_sound_server_xvfb=1080
  test_effect_pages_sound_server_xvfb_shard2=1080
  test_effect_pages_sound_server=1080
  test_effect_pages_sound_server_shard2=1080
  test_main_window_xvfb=1065
  test_main_window=1055
  test_plugin_views_sound_server=1046
  test_plugin_views_sound_server_xvfb=1045
  test_main_window_walk_settings_shortcuts_xvfb=1043
  test_main_window_walk_main_window_xvfb=1042
  test_main_window_walk_xvfb=1038
  test_smart_tuning_sound_server_xvfb=1035
  test_main_window_walk_settings_shortcuts=1033
  test_main_window_walk_main_window=1032
  test_main_window_walk=1029
  test_denoise_on_server=250
  test_engine_program=50
  test_engine_takeover_server=154
  test_engine_takeover_server_pipewire=68
  test_denoise_on_server_pipewire=60
  test_engine_sound_server_faults=125
  test_engine_sound_server_faults_shard2=70
  test_reduction_readouts_sound_server=64
  test_soundboard_sound_server=56
  test_tuning_comparison_plugins_on_server=55
  test_drift_run=53
  test_desktop_screenshots=50
  test_plugin_state_store_processes=48
  test_backend_wire=48
  test_spectral_pitch_accuracy=45
  test_external_sound_server_run=44
  test_input_run=43
  test_preset_library_crash=42
  test_sound_effect_play_on_server=41
  test_guardian_server=41
  test_effect_editor_sound_server_xvfb=40
  test_effect_editor_sound_server=39
  test_prepared_change_playback=34
  test_engine_routing_program=33
  test_workspace_sound_server=32
  test_workspace_controller=32
  test_sound_effect_load_fuzz=28
  test_effect_editor_screenshots=28
  test_effect_chain_sound_server=28
  test_tuning_on_server=45
  test_desktop_isolated=25
  test_preset_files=24
  test_shell_engine=21
  test_desktop_program=21
  test_prepared_session_change=20
  test_external_music_server=19
  test_external_sources_on_server=150
  test_session_edits_on_server=17
  # Every effect type added and removed 20 times on a running tone, one edit every 80 ms (75 s; the
  # shard its function falls in), and the slot's and the controls' rows beside it (36 s); PipeWire's
  # twins, 5 times on the channel (31 s) and the same slot's and controls' rows (36 s).
  test_effect_edits_on_server_shard2=75
  test_effect_edits_on_pipewire_shard2=31
  test_effect_edits_on_server=36
  test_effect_edits_on_pipewire_shard1=36
  test_effect_controls=17
  test_engine_sound_server_pairing=26
  test_engine_sound_server_pairing_pipewire=6
  test_engine_sound_server_switches=30
  # Two runs of 10 s of a tone on the sound server, unpaired and paired.
  test_output_cadence_server=22
  test_output_cadence_server_pipewire=22
  test_devices_dialog=15
  test_reduction_readouts_pipewire=12
  test_plugin_control_program=15
  # Real plug-in workers and scans in each of its rows, the recovery rows feeding meter frames.
  test_runtime_plugin_control=15
  # The engine program's contract self-test options, each a few seconds (under 30 s on 2 processors).
  test_engine_routing_safety_self_test=3
  test_engine_routing_safety_self_test_pipewire=3
  test_engine_scene_settings_self_test=1
  # Three whole runs of --self-test, one on no server and two on private servers (48 s on 2 processors).
  test_engine_self_test=48
  # Mostly the time-out groups' real acknowledgement deadlines (5 s each under the sanitizers).
  test_native_audio_contract_core=40
  test_native_audio_handover_contract=20
)
