# make demo: the whole program in the virtual room, in this terminal.
.PHONY: demo

demo: deps
	cmake --preset release
	cmake --build --preset release --target anc-room
	build/release/tools/anc-room live
