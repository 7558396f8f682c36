/*
 * CorbusLink: one MS/TP master station per serial port on the Corbus line.
 *
 * The bus services open a port with CorbusLink_Init, send requests and
 * answers with CorbusLink_SendFrame from inside the two delegates, and close
 * the port with CorbusLink_UnInit. The other operations are test hooks and
 * tuning. Every operation names its port by the exact (case-sensitive) name
 * given to CorbusLink_Init; an operation on a name that is not open changes
 * nothing.
 *
 * Both delegates run on the port's master thread, and the port name handed
 * to them is the link's own copy of the name.
 */
#ifndef KTFLASH_LINK_CORBUSLINK_H
#define KTFLASH_LINK_CORBUSLINK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Outcome handed to the UpcallDelegate. Statuses 1..4 come with a null data
 * pointer, source 0 and length 0. */
typedef enum UpcallStatus {
  UpcallFrame = 0,           /* a frame's data is delivered */
  UpcallNoReply = 1,         /* a request got no reply, resends used up */
  UpcallBadReply = 2,        /* the reply was damaged on the line */
  UpcallReplyPostponed = 3,  /* the destination postponed its reply */
  UpcallUnexpectedFrame = 4  /* another frame came while a reply was awaited */
} UpcallStatus;

/* Called when this station holds the token and may send. Returns nonzero
 * when it sent a frame (with CorbusLink_SendFrame). */
typedef uint8_t (*TokenObtainedDelegate)(const char* portName);

/* What an UpcallDelegate answers for a frame handed up as the reply to this
 * station's request (status UpcallFrame while the station waits for a reply).
 * The line gives a reply no number of its own, so only the layer above can
 * tell a late answer to an earlier request from the reply awaited: with
 * UpcallNotTheReply the station keeps waiting for the reply, until its reply
 * time-out (counted, as ever, in silence on the line). The result for any
 * other frame or outcome is ignored. */
typedef enum UpcallResult {
  UpcallTaken = 0,
  UpcallNotTheReply = 1
} UpcallResult;

/* Called with a received data frame or the outcome of a request. `status` is
 * an UpcallStatus value. `data` is valid only during the call. Returns an
 * UpcallResult value. */
typedef uint8_t (*UpcallDelegate)(const char* portName, const uint8_t* data, int32_t source,
                                  int32_t length, int32_t status);

typedef struct CorbusLinkConfig {
  const char* portName;   /* 1..32 characters */
  int32_t baudRate;       /* 9600, 19200 or 38400 */
  int32_t maxMaster;      /* highest master address polled, 0..127 */
  int32_t maxInfoFrames;  /* frames per token visit, 1 or more */
  int32_t thisStation;    /* own address, 0..127 */
  TokenObtainedDelegate tokenObtainedDelegate; /* required */
  UpcallDelegate upcallDelegate;               /* required */
} CorbusLinkConfig;

/* 0 started, 255 failed. */
uint8_t CorbusLink_Init(const CorbusLinkConfig* config);
/* 0 closed, 1 otherwise (also for a port that is not open). */
uint8_t CorbusLink_UnInit(const char* portName);
/* CorbusLink_SendFrameEx with a reply timeout of 512. */
uint8_t CorbusLink_SendFrame(const char* portName, uint8_t destination, const uint8_t* data,
                             uint16_t length, uint8_t expectingReply);
/* Sends a DataExpectingReply (expectingReply nonzero) or a
 * DataNotExpectingReply. 0 written, 1 refused or port not open. With
 * expectingReply set, the reply wait and the frame abort time-out become
 * q + 125 - (q mod 125) ms with q = replyTimeout / 4. */
uint8_t CorbusLink_SendFrameEx(const char* portName, uint8_t destination, const uint8_t* data,
                               uint16_t length, uint8_t expectingReply,
                               uint16_t replyTimeout);
/* Nonzero when the port took the new rate, 0 otherwise (old rate kept). */
uint8_t CorbusLink_SetBaud(const char* portName, int32_t baudRate);
/* This station's address, or 255 for a port that is not open. */
uint8_t CorbusLink_GetAddress(const char* portName);
/* Writes 0, 4 and 5 through the pointers that are not null. */
void CorbusLink_GetVersion(int32_t* major, int32_t* minor, int32_t* revision);
void CorbusLink_SetUpcallDelegate(const char* portName, UpcallDelegate upcall);
void CorbusLink_SetTokenObtainedDelegate(const char* portName,
                                         TokenObtainedDelegate tokenObtained);
/* Test hook: every received octet is also handed up as a one-octet frame. */
void CorbusLink_EnableImmediateUpcall(const char* portName, uint8_t enable);
/* Test hook: the station answers polls and hands up data, but never uses,
 * passes or generates the token. */
void CorbusLink_DisableMasterServices(const char* portName, uint8_t disable);
/* Test hook: only the data octets of a frame are written. */
void CorbusLink_DisableMSTPFraming(const char* portName, uint8_t disable);
/* Resends of an unanswered request. 0 set, 1 port not open. */
uint8_t CorbusLink_SetMaxRequestResend(const char* portName, uint8_t count);
/* Test hook: requests from this address are answered with a TestRequest and
 * never handed up; 255 switches it off. */
void CorbusLink_TokenDrop(const char* portName, uint8_t address);
/* Test hook: the next frame with data carries a wrong data check. */
void CorbusLink_CheckSumError(const char* portName);
/* Test hook: jams the line with 0xFF every 10 ms until
 * CorbusLink_StopPacketJam, which must be called on the same thread. */
void CorbusLink_PacketJam(const char* portName);
void CorbusLink_StopPacketJam(const char* portName);

#ifdef __cplusplus
}
#endif

#endif /* KTFLASH_LINK_CORBUSLINK_H */
