// NUVUPDATE: freezes a NUV DIM's received page and derives the edge pages.
#pragma once
#include <string>
#include <vector>

#include "dim/dim_store.h"

// STS := RX and the key bytes of RX cleared (one step for the decoder), then
// CHG, UP and DN from STS and PREV, and PREV := STS.
void nuv_updatePages(TdimNuv& dim);
// NUVUPDATE, NUVUPD.
void cmd_nuvUpdate(std::string& result, std::vector<std::string>& words);
