// What decoded frames store: the interface status, the rx page, the device
// passwords and the node data DIMs (X_RX_<node> as U16 with at least 33
// elements, X_RX_<node>_D as STR with at least 16). Each DIM is locked on its
// own, never two at once.
#include "common/datetime.h"
#include "dim/nuv_names.h"
#include "nuv/nuv_decode_internal.h"
#include "nuv/nuv_texts.h"

namespace nuvdec {
namespace {

// The DIM of exactly this name when it has type R and at least minSize elements.
template <typename R>
std::shared_ptr<TdimH> nodeDim(const std::string& name, size_t minSize) {
  // Only a DIM whose name equals the requested name exactly is accepted.
  TdimPtr d = dim_find(name);
  if (!d || d->name != name) return nullptr;
  R* r = dim_as<R>(d.get());
  if (!r) return nullptr;
  // The size is checked once here. The stores below index fixed elements up to 20 (PWM, pin words)
  // relying on this minimum.
  std::lock_guard<std::mutex> g(r->dataMutex);
  return r->data.size() >= minSize ? d : nullptr;
}

void markChanged(TdimH& d) { d.changed.store(dt_nowUtc()); }

// Runs f on the sender's rx record under the NUV DIM's lock.
template <typename F>
void withSrcRec(TdimNuv& dim, int src, F&& f) {
  // src & 0x0F keeps the index within the sixteen rx records.
  std::lock_guard<std::mutex> g(dim.dataMutex);
  f(dim.events.rx.node[src & 0x0F]);
}

bool bitOf(unsigned w, int k) { return (w >> k) & 1; }

// The stores that need the node data DIM (U16).
void storeNodeData(const TdecodeCtx& c, TdimNuv& dim) {
  auto d = nodeDim<TdimU16>(dim.name + "_RX_" + nodeName(c.src), 33);
  if (!d) return;
  auto& u = static_cast<TdimU16&>(*d);
  bool changed = false, qsIo1 = false;
  {
    std::lock_guard<std::mutex> g(u.dataMutex);
    std::vector<uint16_t>& e = u.data;
    switch (c.store) {
      case TstoreKind::Pwm:
        // The six PWM bytes 8..13 go to elements 11..16.
        for (size_t k = 0; k < 6; ++k) e[11 + k] = c.at(8 + k);
        changed = true;
        break;
      case TstoreKind::Par: {
        // Element 20 + parameter number (PAR5 goes to element 25), written only when the DIM is
        // that large.
        const size_t i = 20 + static_cast<size_t>(c.at(8));
        if (i < e.size()) {
          e[i] = c.at(9);
          changed = true;
        }
        break;
      }
      case TstoreKind::Data: {
        const size_t id = static_cast<size_t>(c.v0);
        // Record id uses ten elements from 140 + 10·id and fills eight of them with little-endian
        // words. id 2 writes elements 160..167 and needs at least 170 elements.
        if ((id + 1) * 10 + 140 <= e.size()) {
          for (size_t k = 0; k < 8; ++k)
            e[140 + 10 * id + k] = static_cast<uint16_t>(c.at(9 + 2 * k) * 256 + c.at(8 + 2 * k));
          changed = true;
        }
        break;
      }
      case TstoreKind::D0:
        e[17] = static_cast<uint16_t>(c.at(9) * 256 + c.at(8));
        e[18] = static_cast<uint16_t>(c.at(11) * 256 + c.at(10));
        changed = qsIo1 = true;
        break;
      case TstoreKind::D5:
        e[19] = static_cast<uint16_t>(c.at(11) * 256 + c.at(10));
        changed = qsIo1 = true;
        break;
      case TstoreKind::D1:
      case TstoreKind::D2: {
        const TpinBit(&levels)[10] = c.store == TstoreKind::D1 ? kLevelD1 : kLevelD2;
        // The direction and analog words come from an earlier GET_D0 stored in elements 17 and 18.
        // Pins marked analog keep their value, and the others get 0 or 1.
        const unsigned analog = e[18], dir = e[17];
        for (int p = 0; p < 10; ++p)
          if (!bitOf(analog, kPinWordBit[p])) e[p] = c.bit(levels[p].byte, levels[p].bit);
        // An analog value is written only for pins whose analog and direction bits are both set.
        if (c.store == TstoreKind::D2) {
          for (int k = 0; k < 3; ++k) {
            const int p = kAnalogPins[c.v0][k];
            if (bitOf(analog, kPinWordBit[p]) && bitOf(dir, kPinWordBit[p]))
              e[p] = static_cast<uint16_t>(analogValue(c, k));
          }
        }
        qsIo1 = true;
        break;
      }
      default:
        break;
    }
  }
  if (changed) markChanged(u);
  // This runs after the U16 lock is released, so the two DIMs are never locked together. It marks
  // the sender as kind 4.
  if (qsIo1) withSrcRec(dim, c.src, [](TnuvDevD& r) { r.io = 4; });
}

void storeNodeText(const TdecodeCtx& c, TdimNuv& dim) {
  auto d = nodeDim<TdimStr>(dim.name + "_RX_" + nodeName(c.src) + "_D", 16);
  if (!d) return;
  auto& s = static_cast<TdimStr&>(*d);
  {
    std::lock_guard<std::mutex> g(s.dataMutex);
    // Index v0 & 0x0F stays within the 16 elements checked by nodeDim.
    s.data[static_cast<size_t>(c.v0 & 0x0F)] = c.text;
  }
  markChanged(s);
}

}  // namespace

void storeFrame(const TdecodeCtx& c, TdimNuv& dim) {
  // A sender whose low three address bits are zero is not treated as a device; the per-device
  // stores below skip it.
  const bool deviceSender = (c.src & 7) != 0;
  switch (c.store) {
    case TstoreKind::Status: {
      {
        std::lock_guard<std::mutex> g(dim.dataMutex);
        dim.ifStat.node = static_cast<uint8_t>(c.v1);
        nuv_applyStatusByte(dim.ifStat, static_cast<uint8_t>(c.v0));
      }
      markChanged(dim);
      return;
    }
    // The rx record is taken from the high nibble of v0, not from src. The low three bits give the
    // keys.
    case TstoreKind::Key: {
      const unsigned s = static_cast<unsigned>(c.v0);
      withSrcRec(dim, static_cast<int>(s >> 4), [s](TnuvDevD& r) {
        r.k1 = s & 1;
        r.k2 = (s >> 1) & 1;
        r.k3 = (s >> 2) & 1;
        r.anyK = r.k1 | r.k2 | r.k3;
      });
      markChanged(dim);
      return;
    }
    // Bit 7 of byte 6 gives io kind 1, otherwise 0. Bits 4..6 are IO1..IO3.
    case TstoreKind::GetIo: {
      if (!deviceSender) return;
      const uint8_t b6 = c.at(6);
      withSrcRec(dim, c.src, [b6](TnuvDevD& r) {
        r.io = (b6 & 0x80) ? 1 : 0;
        r.io1 = (b6 >> 4) & 1;
        r.io2 = (b6 >> 5) & 1;
        r.io3 = (b6 >> 6) & 1;
        r.anyIo = r.io1 | r.io2 | r.io3;
      });
      markChanged(dim);
      return;
    }
    case TstoreKind::GetSw: {
      if (!deviceSender) return;
      const uint8_t b6 = c.at(6), b7 = c.at(7);
      withSrcRec(dim, c.src, [b6, b7](TnuvDevD& r) {
        r.swp = (b7 >> 7) & 1;
        r.sw1 = (b6 >> 4) & 1;
        r.sw2 = (b6 >> 5) & 1;
        r.sw4 = (b6 >> 6) & 1;
        r.swn = (b6 >> 7) & 1;
        r.swx = (b7 >> 6) & 1;
        // Six switch bits packed into one value: swp and sw2 set give 1 + 4 = 5.
        r.anySw = static_cast<uint8_t>(r.swp + 2 * r.sw1 + 4 * r.sw2 + 8 * r.sw4 + 16 * r.swn + 32 * r.swx);
        r.m1 = (b7 >> 4) & 1;
        r.m2 = (b7 >> 5) & 1;
      });
      markChanged(dim);
      return;
    }
    case TstoreKind::Info: {
      // Only identity text beginning with the maker id counts. The two characters after it give
      // the kind: DI 1, DO 0, IO 4, anything else 2.
      if (c.text.compare(0, nuvtxt::kMakerId.size(), nuvtxt::kMakerId) != 0) return;
      const std::string model = c.text.substr(nuvtxt::kMakerId.size(), 2);
      const uint8_t io = model == "DI" ? 1 : model == "DO" ? 0 : model == "IO" ? 4 : 2;
      withSrcRec(dim, c.src, [io](TnuvDevD& r) { r.io = io; });
      markChanged(dim);
      return;
    }
    case TstoreKind::Pwd: {
      {
        std::lock_guard<std::mutex> g(dim.dataMutex);
        // Slot = sender × 4 + password number: sender 3 with IO2PWD (v0 = 2) gives slot 14.
        dim.pwd[static_cast<size_t>((c.src & 0x0F) * 4 + (c.v0 & 3))] = c.text;
      }
      markChanged(dim);
      return;
    }
    case TstoreKind::Datas:
      if (deviceSender) storeNodeText(c, dim);
      return;
    case TstoreKind::Pwm:
    case TstoreKind::Par:
    case TstoreKind::Data:
    case TstoreKind::D0:
    case TstoreKind::D5:
    case TstoreKind::D1:
    case TstoreKind::D2:
      if (deviceSender) storeNodeData(c, dim);
      return;
    case TstoreKind::None:
      return;
  }
}

}  // namespace nuvdec
