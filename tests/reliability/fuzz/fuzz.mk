# The fuzz targets, built with clang and libFuzzer outside the GCC presets
# (scripts/fuzz runs this as make -f tests/reliability/fuzz/fuzz.mk ROOT=...
# DIR=...). Every object is built once into DIR/obj, with its header
# dependencies; each target is its own file linked against an archive of the
# sources it may reach, of which the linker takes only the objects it needs.
THIS := $(lastword $(MAKEFILE_LIST)) # a change of flags here rebuilds everything
ROOT ?= $(CURDIR)
DIR ?= $(ROOT)/build/fuzz
OBJ := $(DIR)/obj

TARGETS := canceller_keys_fuzz wav_header_fuzz key_script_fuzz sweep_rows_fuzz options_fuzz

# What the targets reach: the canceller and the key handler; anc-room's shared
# code (options, messages, outputs, WAV files, the sweep's CSV) and what that
# links to (the room, the key sources, the wave core and its ALSA backend).
SOURCES := canceller/canceller.cpp canceller/kernels_portable.cpp canceller/kernels_sse2.cpp \
  canceller/kernels_avx.cpp console/console.cpp \
  $(addprefix tools/cli/,options.cpp shard.cpp tool.cpp output.cpp keys.cpp plot.cpp) \
  $(addprefix tools/report/,wav.cpp wav_header.cpp report.cpp) \
  $(addprefix tools/sweep/,sweep.cpp grid.cpp csv.cpp progress.cpp heat_map.cpp pool.cpp) \
  tools/probe_report.cpp \
  $(addprefix sim/,room_model.cpp printable.cpp lock_step.cpp key_script.cpp theory.cpp loop_model.cpp \
    probe_signal.cpp) \
  platform/room/room.cpp platform/keys/key_source.cpp platform/keys/key_sources_terminal.cpp \
  platform/terminal/terminal_keys.cpp platform/wave/wave_core.cpp platform/wave/wave_loop.cpp \
  platform/wave/wave_null.cpp platform/wave/wave_backends.cpp platform/alsa/wave_alsa.cpp
LIBS := -lsndfile -lasound -lpthread

CXX := clang++
SANITIZE := -fsanitize=address,undefined -fno-sanitize-recover=all
# The project's warnings, as errors; clang also warns of a capture that GCC
# needs (the room's reference to its one instance).
CXXFLAGS := -std=c++20 -O2 -g $(SANITIZE) -fsanitize=fuzzer-no-link -Wall -Wextra -Werror \
  -Wno-unused-lambda-capture -ffp-contract=off -I$(ROOT) -MMD -MP

all: $(addprefix $(DIR)/,$(TARGETS))

# The room's loops without their AVX2 clones: clang 14 names a clone's
# dispatcher so that other files cannot call it.
$(OBJ)/sim/room_model.o: CXXFLAGS += -DANC_ROOM_BASELINE_ONLY=1

# The canceller's AVX kernels, built for AVX as in the CMake build (x86-64;
# elsewhere the file builds to nothing).
ifeq ($(shell uname -m),x86_64)
$(OBJ)/canceller/kernels_avx.o: CXXFLAGS += -mavx
endif

$(OBJ)/%.o: $(ROOT)/%.cpp $(THIS)
	@mkdir -p $(@D)
	$(CXX) $(CXXFLAGS) -c $< -o $@

$(DIR)/libfuzzed.a: $(addprefix $(OBJ)/,$(SOURCES:.cpp=.o))
	rm -f $@
	ar rcs $@ $^

$(DIR)/%_fuzz: $(OBJ)/tests/reliability/fuzz/%_fuzz.o $(DIR)/libfuzzed.a
	$(CXX) $(SANITIZE) -fsanitize=fuzzer $^ $(LIBS) -o $@

.PHONY: all
.SECONDARY:

-include $(shell find $(OBJ) -name '*.d' 2>/dev/null)
