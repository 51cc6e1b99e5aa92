# make rooms: the rooms stored for the tests (tests/data/rooms), made again by
# anc-room room-ir from the command lines in tests/data/rooms/make-rooms.
.PHONY: rooms

rooms: build
	tests/data/rooms/make-rooms build/release/tools/anc-room
