# The sound servers that the stack tests run on: the private PulseAudio server
# (scripts/pulse-session) and a private PipeWire server (scripts/pipewire-session)
# at three settings, each reached by both of the routes that ALSA programs take
# to PipeWire. scripts/sound-session starts the one that ANC_STACK_SERVER names.
#
#   name                  server      what ALSA's default device is     graph
#   pulse                 PulseAudio  the pulse plugin                  8000 Hz
#   pipewire-alsa-48k     PipeWire    PipeWire's ALSA plugin            48000 Hz, quantum 1024
#   pipewire-pulse-48k    PipeWire    the pulse plugin, protocol-pulse  48000 Hz, quantum 1024
#   pipewire-alsa-8k      PipeWire    PipeWire's ALSA plugin            8000 Hz, quantum 200
#   pipewire-pulse-8k     PipeWire    the pulse plugin, protocol-pulse  8000 Hz, quantum 200
#   pipewire-alsa-8k-p2   PipeWire    PipeWire's ALSA plugin            8000 Hz, 200 rounded to 128
#   pipewire-pulse-8k-p2  PipeWire    the pulse plugin, protocol-pulse  8000 Hz, 200 rounded to 128
#
# 48 kHz with a 1024-frame quantum is a desktop's default; at 8000 Hz the
# program's 200-frame periods set the quantum, which PipeWire rounds down to a
# power of two unless told not to.
#
# Each test gets the labels stack, the server's family (pulse or pipewire) and
# the server's name, and runs with that server's variables. PipeWire's ALSA
# plugin is unpacked into the build folder first (the fixture pipewire_alsa).

set(ANC_STACK_ALL_SERVERS pulse pipewire-alsa-48k pipewire-pulse-48k pipewire-alsa-8k pipewire-pulse-8k
                          pipewire-alsa-8k-p2 pipewire-pulse-8k-p2)

# One server for each route a client takes to a server: PulseAudio, PipeWire
# through its ALSA plugin, PipeWire through its PulseAudio server, each at the
# program's own 8000 Hz. A behaviour whose fault does not depend on the graph's
# rate or quantum (the order of headers, a shutdown, a server that vanishes,
# the keys, a refusal) runs on these only (ONE_PER_ROUTE below). The sanitizer
# builds, which check memory and races and not the servers' timing, run every
# stack test on these only: each code path of the layer and of the program
# once per route, PipeWire's own API among them (anc takes it for the default
# devices on both of PipeWire's routes where the build has it).
set(ANC_STACK_ROUTE_SERVERS pulse pipewire-alsa-8k pipewire-pulse-8k)

if(ANC_SANITIZE STREQUAL "")
  set(ANC_STACK_SERVERS ${ANC_STACK_ALL_SERVERS})
else()
  set(ANC_STACK_SERVERS ${ANC_STACK_ROUTE_SERVERS})
endif()

# anc_stack_server_padded(SERVER OUT): whether the layer pads the loop of anc
# with its default devices on SERVER to a whole multiple of 160 frames, so that
# its delay is checked. It does where the backend tells its latencies:
# PipeWire's ALSA plugin at 8000 Hz (no resampler is left out of its figures
# there), PipeWire's own API, and on every PipeWire server where the build has
# PipeWire's own API, which anc then takes for the default devices on either
# route. Through PulseAudio's plugin no figure is told, and on PulseAudio, or
# on PipeWire's PulseAudio server in a build without PipeWire's own API, the
# loop is left as it is.
function(anc_stack_server_padded server out)
  set(padded FALSE)
  if(server MATCHES "^pipewire-alsa-8k" OR server IN_LIST ANC_STACK_NATIVE_SERVERS)
    set(padded TRUE)
  elseif(server MATCHES "^pipewire-" AND TARGET anc_wave)
    get_target_property(wave_definitions anc_wave INTERFACE_COMPILE_DEFINITIONS)
    if("ANC_HAVE_PIPEWIRE=1" IN_LIST wave_definitions)
      set(padded TRUE)
    endif()
  endif()
  set(${out} ${padded} PARENT_SCOPE)
endfunction()

set(ANC_PIPEWIRE_ALSA_DIR "${CMAKE_BINARY_DIR}/pipewire-alsa")

# anc_stack_server_env(SERVER OUT): the environment of SERVER's tests.
# A server whose tests name a backend of their own: pipewire-native-48k is
# PipeWire at the desktop default reached through PipeWire's own API
# (--backend pipewire, ANC_STACK_BACKEND), for the tests that take it.
set(ANC_STACK_NATIVE_SERVERS pipewire-native-48k)

function(anc_stack_server_env server out)
  if(server STREQUAL "pulse")
    set(env "ANC_STACK_SERVER=pulse")
  elseif(server STREQUAL "pipewire-native-48k")
    # The route only chooses ALSA's default device, which a native client does
    # not use; the resampled samples are not the ones played.
    set(env "ANC_STACK_SERVER=pipewire;PIPEWIRE_SESSION_ROUTE=pulse;PIPEWIRE_SESSION_RATE=48000"
            "PIPEWIRE_SESSION_QUANTUM=1024;PIPEWIRE_SESSION_POWER_OF_TWO=1;ANC_STACK_BACKEND=pipewire"
            "ANC_STACK_SAMPLES_EXACT=0;ANC_STACK_LOOP_PADDED=1")
    set(${out} "${env}" PARENT_SCOPE)
    return()
  else()
    string(REGEX MATCH "^pipewire-(alsa|pulse)-(48k|8k|8k-p2)$" matched "${server}")
    if(NOT matched)
      message(FATAL_ERROR "unknown stack server ${server}")
    endif()
    set(route ${CMAKE_MATCH_1})
    if(CMAKE_MATCH_2 STREQUAL "48k")
      set(clock "PIPEWIRE_SESSION_RATE=48000;PIPEWIRE_SESSION_QUANTUM=1024;PIPEWIRE_SESSION_POWER_OF_TWO=1")
    elseif(CMAKE_MATCH_2 STREQUAL "8k")
      set(clock "PIPEWIRE_SESSION_RATE=8000;PIPEWIRE_SESSION_QUANTUM=200;PIPEWIRE_SESSION_POWER_OF_TWO=0")
    else()
      set(clock "PIPEWIRE_SESSION_RATE=8000;PIPEWIRE_SESSION_QUANTUM=200;PIPEWIRE_SESSION_POWER_OF_TWO=1")
    endif()
    set(env "ANC_STACK_SERVER=pipewire;PIPEWIRE_SESSION_ROUTE=${route};${clock}"
            "PIPEWIRE_SESSION_ALSA_PLUGIN=${ANC_PIPEWIRE_ALSA_DIR}")
  endif()
  # What these servers do unlike PulseAudio at 8000 Hz (tests/alsa/stack_support.h,
  # StackQuirks), as found on PipeWire 0.3.65:
  # - at 48 kHz on either route, and at 8000 Hz with a 128-frame quantum through
  #   the PulseAudio protocol, the samples that come back are not the ones
  #   played (resampled, or cut to whole cycles);
  # - through the PulseAudio protocol, capture hands over what the server heard
  #   between opening the device and starting it, and at 48 kHz or with a
  #   128-frame quantum a playback stream that runs dry is not reported as an
  #   xrun;
  # - where the layer does not pad the loop, its phase at 200 Hz at 48 kHz and
  #   with a 128-frame quantum is far from 0 (see anc_stack_server_padded).
  if(server MATCHES "^pipewire-pulse-")
    list(APPEND env "ANC_STACK_CAPTURES_BEFORE_START=1")
  endif()
  if(server MATCHES "^pipewire-.*-48k$" OR server STREQUAL "pipewire-pulse-8k-p2")
    list(APPEND env "ANC_STACK_SAMPLES_EXACT=0")
  endif()
  if(server MATCHES "^pipewire-pulse-(48k|8k-p2)$")
    list(APPEND env "ANC_STACK_REPORTS_UNDERRUNS=0")
  endif()
  # Unpadded, the loop's phase at 200 Hz at 48 kHz and with a 128-frame
  # quantum is far from 0, and 29 x n in the normal direction cannot reach
  # 40 dB: the tests that need it report themselves skipped there.
  anc_stack_server_padded(${server} padded)
  if(server MATCHES "^pipewire-.*-(48k|8k-p2)$" AND NOT padded)
    list(APPEND env "ANC_STACK_NEEDS_LOOP_PADDING=1")
  endif()
  # Where the layer pads the loop, the stack tests require a measured one.
  if(padded)
    list(APPEND env "ANC_STACK_LOOP_PADDED=1")
  else()
    list(APPEND env "ANC_STACK_LOOP_PADDED=0")
  endif()
  set(${out} "${env}" PARENT_SCOPE)
endfunction()

# anc_stack_server_labels(SERVER EXTRA OUT): the labels of SERVER's tests.
function(anc_stack_server_labels server extra out)
  if(server STREQUAL "pulse")
    set(labels stack pulse ${extra})
  else()
    set(labels stack pipewire ${server} ${extra})
  endif()
  set(${out} "${labels}" PARENT_SCOPE)
endfunction()

if(NOT TEST pipewire_alsa.unpack)
  add_test(NAME pipewire_alsa.unpack
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/pipewire-alsa-plugin ${ANC_PIPEWIRE_ALSA_DIR})
  set_tests_properties(pipewire_alsa.unpack PROPERTIES LABELS "stack;pipewire" TIMEOUT 120
                       FIXTURES_SETUP pipewire_alsa)
endif()

# anc_stack_gtests(TARGET [REAL_TIME REGEX] [ONE_PER_ROUTE PATTERNS] [LABELS ...]
#                  [ENVIRONMENT ...] [TIMEOUT S] [FILTER F] [SERVERS ...]): the
# GoogleTest program TARGET once per server (of SERVERS, or else of every server
# above; in the sanitizer builds only those of ANC_STACK_ROUTE_SERVERS and the
# native ones). The tests on PulseAudio keep their plain names; on PipeWire they
# are prefixed with the server's name
# ("pipewire-alsa-48k/PulseStack.TwoWrittenBlocksAreHeard"). Tests whose names
# match REAL_TIME (the timing-sensitive ones: a cancellation, a measured delay)
# are real-time tests (tests/CMakeLists.txt); the regular expression is written
# as it is (no escapes for the string) and meets the whole name, the server's
# prefix included. ONE_PER_ROUTE is a GoogleTest filter (patterns joined by
# ':') of the cases that run on ANC_STACK_ROUTE_SERVERS and the native servers
# only. FILTER is a GoogleTest filter of the cases to run at all.
function(anc_stack_gtests target)
  cmake_parse_arguments(arg "" "REAL_TIME;ONE_PER_ROUTE;TIMEOUT;FILTER" "LABELS;ENVIRONMENT;SERVERS"
                        ${ARGN})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  if(NOT arg_SERVERS)
    set(arg_SERVERS ${ANC_STACK_SERVERS})
  endif()
  foreach(server ${arg_SERVERS})
    if(NOT server IN_LIST ANC_STACK_ALL_SERVERS AND NOT server IN_LIST ANC_STACK_NATIVE_SERVERS)
      message(FATAL_ERROR "anc_stack_gtests(${target}): unknown stack server ${server}")
    endif()
  endforeach()
  if(NOT ANC_SANITIZE STREQUAL "")
    set(servers)
    foreach(server ${arg_SERVERS})
      if(server IN_LIST ANC_STACK_ROUTE_SERVERS OR server IN_LIST ANC_STACK_NATIVE_SERVERS)
        list(APPEND servers ${server})
      endif()
    endforeach()
    set(arg_SERVERS ${servers})
  endif()
  foreach(server ${arg_SERVERS})
    string(MAKE_C_IDENTIFIER "${target}_${server}" list_name)
    if(server STREQUAL "pulse")
      set(prefix "")
    else()
      set(prefix "${server}/")
    endif()
    set(filter "${arg_FILTER}")
    if(arg_ONE_PER_ROUTE AND NOT server IN_LIST ANC_STACK_ROUTE_SERVERS
       AND NOT server IN_LIST ANC_STACK_NATIVE_SERVERS)
      if(filter MATCHES "-")
        string(APPEND filter ":${arg_ONE_PER_ROUTE}")
      else()
        string(APPEND filter "-${arg_ONE_PER_ROUTE}")
      endif()
    endif()
    set(filter_args)
    if(filter)
      set(filter_args TEST_FILTER "${filter}")
    endif()
    gtest_discover_tests(${target} NO_PRETTY_VALUES
                         TEST_PREFIX "${prefix}" TEST_LIST ${list_name} ${filter_args}
                         PROPERTIES TIMEOUT ${arg_TIMEOUT})
    anc_stack_server_labels(${server} "${arg_LABELS}" labels)
    if(server MATCHES "^pipewire-(alsa|native)")
      # Not under ThreadSanitizer (label threads): PipeWire's client library and
      # the modules it loads into the process, built without it, report races
      # and lock orders of their own throughout (ring buffers, protocol
      # messages, the thread loop's lock against the PCM's).
      list(REMOVE_ITEM labels threads)
    endif()
    anc_stack_server_env(${server} env)
    list(APPEND env ${arg_ENVIRONMENT})
    # The discovered names are known only when ctest reads the tests, so their
    # properties are set by a file that it reads after them.
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${list_name}_properties.cmake")
    set(content "if(${list_name})\n")
    string(APPEND content "  foreach(test IN LISTS ${list_name})\n")
    string(APPEND content "    set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${labels}\"\n")
    string(APPEND content "                         ENVIRONMENT \"${env}\")\n")
    if(server MATCHES "^pipewire-alsa")
      string(APPEND content "    set_tests_properties(\"\${test}\" PROPERTIES FIXTURES_REQUIRED pipewire_alsa)\n")
    endif()
    if(arg_REAL_TIME)
      string(APPEND content "    if(test MATCHES [=[${arg_REAL_TIME}]=])\n")
      string(APPEND content "      set_tests_properties(\"\${test}\" PROPERTIES PROCESSORS ${ANC_REAL_TIME_SLOTS})\n")
      string(APPEND content "    endif()\n")
    endif()
    string(APPEND content "  endforeach()\nendif()\n")
    file(WRITE "${script}" "${content}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
  endforeach()
endfunction()
