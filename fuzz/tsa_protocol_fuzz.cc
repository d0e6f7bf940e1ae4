// Feeds arbitrary bytes, as the message stream of one conversation, to every SMS record reader
// and every TsaProtocol decoder of both sides. The first byte picks the decoder. Whatever
// arrives, the decoders must answer a code and stay within their buffers; a name list that was
// accepted must walk and write back cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "cmgr/rpc/memory_transport.h"
#include "cmgr/rpc/rpc_message.h"
#include "nttsa/sms/name_list.h"
#include "tsaresp/protocol/sms_records.h"
#include "tsaresp/protocol/tsa_connect.h"
#include "tsaresp/protocol/tsa_lists.h"
#include "tsaresp/protocol/tsa_procedures.h"
#include "tsaresp/protocol/tsa_raw_data.h"

namespace {

// The list is only borrowed: callers keep ownership, and null is accepted because a decoder may
// have produced no list.
void CheckList(DataSetNameList* list) {
  if (list == nullptr) return;
  DataSetNameEntry e;
  NameListIterator* it = nullptr;
  for (uint32_t rc = NameListFirst(list, &e, &it); rc == 0; rc = NameListNext(&it, &e)) {
    // Positions are offsets into the name and may equal its length. For a 5-character name, 5 is
    // allowed and 6 aborts.
    for (uint32_t i = 0; i < e.positionCount; ++i) {
      if (NamePosition(e, i) > e.nameLength || SeparatorPosition(e, i) > e.nameLength) abort();
    }
    if (e.name[e.nameLength] != '\0') abort();
  }
  if (it != nullptr) NameListEnd(&it);
  // Writing the list to a sink makes the writer go through it under the sanitizers; the bytes
  // produced are not compared with anything.
  MemoryTransport sink;
  uint32_t error = 0;
  auto out = RpcMessage::New(&sink, 4096, &error);
  out->BeginMessage(1);
  WriteDataSetNameList(out.get(), list);
  out->EndMessage();
}

// Refusing names longer than 48 characters makes ReceiveListReply meet both answers of its
// callback: 48 characters return 0, 49 return 1.
uint32_t Sink(void*, int32_t, const char* name) { return strlen(name) > 48 ? 1 : 0; }

// Used by ServeReadDataSet in responder case 9. It reports success without storing any data.
uint32_t ReadEntry(uint32_t, uint32_t, uint32_t wanted, uint32_t* read, void*) {
  *read = wanted + 1;  // over-reporting must not reach the wire beyond the buffer
  return 0;
}
// Used by ServeWriteDataSet in responder case 20. It refuses only a count larger than the buffer
// and does not look at the data.
uint32_t WriteEntry(uint32_t, uint32_t, uint32_t count, const void*) {
  return count > kTsaDataBufferSize ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t which = data[0];
  MemoryTransport transport(data + 1, size - 1);
  uint32_t error = 0;
  // An even first byte gives a 1024-byte message buffer, an odd one 4096. Requester cases drop bit
  // 0 and so run with both sizes. Responder cases keep the parity of the byte, since 24 is even,
  // so each runs with one size: case 9 with 4096, case 10 with 1024.
  auto message = RpcMessage::New(&transport, 1024 + (which & 1) * 3072, &error);
  RpcMessage* m = message.get();
  // Allocated once and reused, so its contents carry over from earlier inputs and no check may
  // depend on them.
  static std::vector<uint8_t> buffer(kTsaDataBufferSize);

  // Requester side: the bytes are a reply.
  if (which >= 128) {
    char text[256];
    char text2[256];
    uint32_t a = 0, b = 0;
    int32_t type = 0;
    uint16_t value = 0;
    // Bit 0 is shifted out before the case is chosen: 128 and 129 both become 64 and pick case 4.
    switch ((which >> 1) % 20) {
      case 0:
        ReceiveEmptyReply(m, 3);
        break;
      case 1:
        ReceiveConvertTSAErrorReply(m, text);
        break;
      case 2: {
        // Both start as null so that they can be freed whatever the decoder answers.
        StringBuffer* s1 = nullptr;
        StringBuffer* s2 = nullptr;
        ReceiveGetNameSpaceTypeInfoReply(m, &value, &s1, &s2);
        FreeStringBuffer(&s1);
        FreeStringBuffer(&s2);
        break;
      }
      case 3:
        ReceiveOpenDataSetForBackupReply(m, &a);
        break;
      case 4:
        ReceiveGetOpenModeOptionStringReply(m, text);
        break;
      case 5:
        ReceiveReturnToParentReply(m, &a);
        break;
      // The two scan replies share their checks. The next-scan reply is given null instead of
      // &info, so info stays null there and free does nothing with it.
      case 6:
      case 7: {
        ScanInformation* info = nullptr;
        DataSetNameList* name = nullptr;
        const uint32_t rc = (which >> 1) % 20 == 6
                                ? ReceiveScanDataSetBeginReply(m, &a, &info, &name)
                                : ReceiveScanNextDataSetReply(m, &a, nullptr, &name);
        // Success always comes with the data set's name.
        if (rc == 0 && name == nullptr) abort();
        // Runs for a failed reply too, so a list handed back along with an error must also be well
        // formed.
        CheckList(name);
        free(info);
        free(name);
        break;
      }
      case 8:
        ReceiveScanSupportedNameSpacesReply(m, &a, &type, text);
        break;
      case 9:
        ReceiveScanTargetServiceNameReply(m, &a, text);
        break;
      case 10:
        ReceiveScanTargetServiceResourceReply(m, &a, text);
        break;
      case 11: {
        TsaResourceInfo info;
        ReceiveGetTargetResourceInfoReply(m, &info);
        break;
      }
      case 12:
        ReceiveGetTargetTypeStringReply(m, text, &a, &b);
        break;
      case 13:
        ReceiveGetTargetSelectionTypeStrReply(m, text, text2);
        break;
      case 14:
        ReceiveGetTargetServiceTypeReply(m, text, text2);
        break;
      case 15:
        ReceiveGetUnsupportedOptionsReply(m, &a, &b);
        break;
      case 16: {
        ModuleVersionInfo mvi;
        ReceiveModuleVersionReply(m, &mvi);
        break;
      }
      case 17: {
        // Ask for up to the whole buffer; the reply may bring more or less.
        const uint32_t wanted = static_cast<uint32_t>(size < buffer.size() ? size : buffer.size());
        // The reported count is held to the requested one only on success; after an error it is
        // not looked at.
        if (ReceiveReadDataSetReply(m, buffer.data(), wanted, &a) == 0 && a > wanted) abort();
        break;
      }
      // Bit 0 picks the list here: 156 reads name spaces and 157 reads resources, both through
      // case 18.
      case 18:
        ReceiveListReply(m, (which & 1) ? kTsaProcListResources : kTsaProcListNameSpaces, &Sink,
                         nullptr);
        break;
      default:
        ReceiveListReply(m, kTsaProcListTargetServices, &Sink, nullptr);
        break;
    }
    return 0;
  }

  // Responder side: the bytes are a request.
  uint16_t procedure = RpcMessage::kAnyProcedure;
  // Any procedure number is accepted because the first input byte, not the message, chooses the
  // decoder. A message that fails to arrive is still finished before returning.
  if (m->Receive(&procedure, true) != 0) {
    m->FinishRead();
    return 0;
  }
  uint32_t a = 0, b = 0, c = 0;
  char text[kTsaUserNameChars + 1];
  switch (which % 24) {
    case 0:
      ReadCloseDataSetRequest(m, &a);
      break;
    case 1: {
      TsaConnectRequest r;
      // An accepted authentication must end in a zero byte that its size counts: with size 9,
      // element 8 must be 0. The index relies on that size being at least 1.
      if (ReadConnectRequest(m, &r) == 0 && r.authentication[r.authentication_size - 1] != 0) {
        abort();
      }
      break;
    }
    case 2: {
      TsaIsDataSetExcludedRequest r;
      ReadIsDataSetExcludedRequest(m, &r);
      CheckList(r.list);
      break;
    }
    case 3:
      ReadListNameSpacesRequest(m, text);
      break;
    case 4:
      ReadListTargetServicesRequest(m, text);
      break;
    case 5: {
      int32_t type = 0;
      ReadGetNameSpaceTypeInfoRequest(m, &type);
      break;
    }
    case 6:
      ReadOpenDataSetForBackupRequest(m, &a, &b);
      break;
    case 7: {
      TsaOpenDataSetForRestoreRequest r;
      ReadOpenDataSetForRestoreRequest(m, &r);
      CheckList(r.name);
      break;
    }
    case 8: {
      uint8_t bit = 0;
      ReadGetOpenModeOptionStringRequest(m, &bit);
      break;
    }
    case 9:
      // The reply is served only for a request that decoded, into a transport of its own. The
      // remainder keeps the requested count below 200000 whatever the wire said.
      if (ReadReadDataSetRequest(m, &a, &b) == 0) {
        MemoryTransport out;
        auto reply = RpcMessage::New(&out, 4096, &error);
        ServeReadDataSet(reply.get(), &ReadEntry, 0, a, b % 200000, buffer.data(),
                         kTsaDataBufferSize);
      }
      break;
    case 10: {
      TsaRenameDataSetRequest r;
      ReadRenameDataSetRequest(m, &r);
      // Checked even when the decoder refuses the request, so new_name must be terminated in
      // either case.
      if (strlen(r.new_name) > kTsaNewNameChars) abort();
      break;
    }
    case 11:
    case 12: {
      TsaScanDataSetBeginRequest r;
      // Case 12 hands the decoder a resource list that is already present, 64 zeroed bytes with
      // bufferSize set to match; case 11 leaves the field as constructed.
      if (which % 24 == 12) {
        r.resource = static_cast<DataSetNameList*>(calloc(1, 64));
        r.resource->bufferSize = 64;
      }
      ReadScanDataSetBeginRequest(m, &r);
      CheckList(r.resource);
      CheckList(r.selection);
      break;
    }
    case 13:
      ReadScanSupportedNameSpacesRequest(m, &a, text);
      break;
    case 14: {
      uint16_t want = 0;
      ReadScanNextDataSetRequest(m, &a, &want);
      break;
    }
    case 15:
      ReadScanTargetServiceNameRequest(m, &a, text);
      break;
    case 16:
      ReadSetArchiveStatusRequest(m, &a, &b, &c);
      break;
    case 17: {
      TsaSetRestoreOptionsRequest r;
      ReadSetRestoreOptionsRequest(m, &r);
      CheckList(r.selection);
      break;
    }
    case 18:
      ReadGetTargetResourceInfoRequest(m, text);
      break;
    case 19:
      ReadGetTargetServiceTypeRequest(m, text);
      break;
    case 20:
      ServeWriteDataSet(m, &WriteEntry, 0, buffer.data(), kTsaDataBufferSize, &a);
      break;
    case 21: {
      ScanControl* sc = nullptr;
      ReadScanControl(m, &sc);
      // Scan information is read from the same message, after the scan control, and only if a
      // control was produced.
      if (sc != nullptr) {
        ScanInformation* si = nullptr;
        ReadScanInformation(m, &si);
        free(si);
      }
      free(sc);
      // The record readers above are called directly instead of through a request reader, so the
      // message is finished here.
      m->FinishRead();
      break;
    }
    case 22: {
      ModuleVersionInfo* mvi = nullptr;
      ReadModuleVersionInfo(m, &mvi);
      // The limits are string lengths without the terminator, and they apply to any record handed
      // back, whatever the reader answered.
      if (mvi != nullptr && (strlen(mvi->moduleName) > 255 || strlen(mvi->osName) > 63)) abort();
      free(mvi);
      m->FinishRead();
      break;
    }
    // Only remainder 23 gets here, for example first byte 47. The request is answered without
    // decoding its arguments.
    default:
      SendUnservedReply(m);
      break;
  }
  return 0;
}
