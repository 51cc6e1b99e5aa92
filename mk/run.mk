# make run: the program itself on this machine's default sound devices (ALSA's
# "default" capture and playback devices; see README, "Running on Linux").
.PHONY: run

run: deps
	cmake --preset release
	cmake --build --preset release --target anc
	build/release/app/anc
