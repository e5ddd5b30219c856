// Packing of the configuration-block writes (opcode $8B, WRITE_<block>) and
// of the I/O-device sub-operations (opcode $8C: SET_CRC, SET_PWM, SETP,
// RESETP, WRITEP, PUT_PAR, WRITE_PAR, PUT_DATA(S), WRITE_DATA(S)).
//
// Every form the decoder shows for a block is taken back, so a block read
// from a device can be written to it again word for word.
#pragma once
#include <string>

#include "common/text.h"

// Packs words 2.. of an upper-cased, tidied command line (word 0 the command
// word, word 1 the node, already written into the receiver byte) into
// `frame`, a copy of the command's template. False when an entry is refused;
// `refused` then names it (the word as given, or what is missing or too
// many), and the frame must not be sent.
bool nuv_packBlockCommand(TopArrOfByte& frame, const TopArrOfAnsiString& words, std::string& refused);
