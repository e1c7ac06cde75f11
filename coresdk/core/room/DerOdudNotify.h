// The events of the video platform as the application sees them: the callback
// kinds of the core, the notification "DERODUDNOTIFY" with its "NOTIFYTYPE"
// numbers and dictionary keys, and the message ids of notify messages.
// Shared by the callback delivery (which builds the dictionaries) and the
// wrapper DerOdudPlatform (which reads them).
#pragma once

#include <cstdint>

// Name of the notification every event arrives in, on the main thread.
constexpr const char* DERODUD_NOTIFY_NAME = "DERODUDNOTIFY";

// ---------------------------------------------------------------------------
// Callback kinds of the core (the kind of a queued callback record)
// ---------------------------------------------------------------------------

enum CALLBACK_KIND : uint32_t {
    CALLBACK_KIND_TEXTMESSAGE = 1,
    CALLBACK_KIND_TRANSBUFFER = 2,
    CALLBACK_KIND_TRANSBUFFEREX = 3,
    CALLBACK_KIND_TRANSFILE = 4,
    CALLBACK_KIND_VOLUMECHANGE = 5,     // no notification
    CALLBACK_KIND_SDKFILTERDATA = 6,
    CALLBACK_KIND_RECORDSNAPSHOT = 7,
    CALLBACK_KIND_NOTIFYMSG = 8,
    CALLBACK_KIND_MEDIASHOWEVENT = 9,   // no notification
    CALLBACK_KIND_VIDEODATA = 10,
    CALLBACK_KIND_AUDIODATA = 11,
    CALLBACK_KIND_VIDEOCALLEVENT = 12,
    CALLBACK_KIND_OBJECTEVENT = 13,
};

// ---------------------------------------------------------------------------
// "NOTIFYTYPE" values
// ---------------------------------------------------------------------------

enum DERODUD_NOTIFYTYPE : int32_t {
    DERODUD_NOTIFYTYPE_NOTIFYMSG = 1,       // kind 8
    DERODUD_NOTIFYTYPE_TEXTMESSAGE = 2,     // kind 1
    DERODUD_NOTIFYTYPE_TRANSBUFFER = 3,     // kind 2
    DERODUD_NOTIFYTYPE_TRANSBUFFEREX = 4,   // kind 3
    DERODUD_NOTIFYTYPE_TRANSFILE = 5,       // kind 4
    DERODUD_NOTIFYTYPE_SDKFILTERDATA = 6,   // kind 6
    DERODUD_NOTIFYTYPE_RECORDSNAPSHOT = 7,  // kind 7
    DERODUD_NOTIFYTYPE_VIDEODATA = 8,       // kind 10
    DERODUD_NOTIFYTYPE_AUDIODATA = 9,       // kind 11
    DERODUD_NOTIFYTYPE_VIDEOCALLEVENT = 10, // kind 12
    DERODUD_NOTIFYTYPE_OBJECTEVENT = 11,    // kind 13
};

// The "NOTIFYTYPE" of a callback kind, 0 for the kinds without a notification.
constexpr int32_t NotifyTypeOfCallbackKind(uint32_t kind)
{
    switch (kind) {
    case CALLBACK_KIND_NOTIFYMSG: return DERODUD_NOTIFYTYPE_NOTIFYMSG;
    case CALLBACK_KIND_TEXTMESSAGE: return DERODUD_NOTIFYTYPE_TEXTMESSAGE;
    case CALLBACK_KIND_TRANSBUFFER: return DERODUD_NOTIFYTYPE_TRANSBUFFER;
    case CALLBACK_KIND_TRANSBUFFEREX: return DERODUD_NOTIFYTYPE_TRANSBUFFEREX;
    case CALLBACK_KIND_TRANSFILE: return DERODUD_NOTIFYTYPE_TRANSFILE;
    case CALLBACK_KIND_SDKFILTERDATA: return DERODUD_NOTIFYTYPE_SDKFILTERDATA;
    case CALLBACK_KIND_RECORDSNAPSHOT: return DERODUD_NOTIFYTYPE_RECORDSNAPSHOT;
    case CALLBACK_KIND_VIDEODATA: return DERODUD_NOTIFYTYPE_VIDEODATA;
    case CALLBACK_KIND_AUDIODATA: return DERODUD_NOTIFYTYPE_AUDIODATA;
    case CALLBACK_KIND_VIDEOCALLEVENT: return DERODUD_NOTIFYTYPE_VIDEOCALLEVENT;
    case CALLBACK_KIND_OBJECTEVENT: return DERODUD_NOTIFYTYPE_OBJECTEVENT;
    default: return 0;
    }
}

// ---------------------------------------------------------------------------
// Dictionary keys. Numbers are signed 32-bit values, texts UTF-8 (made from
// the core's GB18030 text), byte values copies. Each type's keys follow
// "NOTIFYTYPE" in this order:
//   1  NOTIFYMSG, WPARAM, LPARAM
//   2  FROMUSERID, TOUSERID, BSECRET, MSGBUF (text)
//   3  USERID, BUF (bytes)
//   4  USERID, WPARAM, LPARAM, TASKID, BUF (bytes)
//   5  USERID, FILENAME (text), FILETEMPPATH (text), FILELENGTH, WPARAM, LPARAM, TASKID
//   6  BUF (bytes)
//   7  USERID, ERRORCODE, WPARAM, FLAGS, ELAPSE, FILENAME (text), USERSTR (text)
//   8  USERID, STREAMINDEX, BUF (bytes), BITMAPHEADER (40 bytes, empty when none), TIMESTAMP
//   9  USERID, STREAMINDEX, BUF (bytes), WAVEFORMATEX (18 bytes, empty when none), TIMESTAMP
//   10 EVENTTYPE, USERID, ERRORCODE, FLAGS, PARAM, USERSTRING (text)
//   11 OBJECTTYPE, OBJECTID, EVENTTYPE, PARAM1, PARAM2, PARAM3, PARAM4, STRPARAM (text)
// A text that does not convert from GB18030 is left out; the keys after it
// are still there.
// ---------------------------------------------------------------------------

namespace DerOdudNotifyKey {
constexpr const char* NOTIFYTYPE = "NOTIFYTYPE";
constexpr const char* NOTIFYMSG = "NOTIFYMSG";
constexpr const char* WPARAM = "WPARAM";
constexpr const char* LPARAM = "LPARAM";
constexpr const char* FROMUSERID = "FROMUSERID";
constexpr const char* TOUSERID = "TOUSERID";
constexpr const char* BSECRET = "BSECRET";
constexpr const char* MSGBUF = "MSGBUF";
constexpr const char* USERID = "USERID";
constexpr const char* BUF = "BUF";
constexpr const char* TASKID = "TASKID";
constexpr const char* FILENAME = "FILENAME";
constexpr const char* FILETEMPPATH = "FILETEMPPATH";
constexpr const char* FILELENGTH = "FILELENGTH";
constexpr const char* ERRORCODE = "ERRORCODE";
constexpr const char* FLAGS = "FLAGS";
constexpr const char* ELAPSE = "ELAPSE";
constexpr const char* USERSTR = "USERSTR";
constexpr const char* STREAMINDEX = "STREAMINDEX";
constexpr const char* BITMAPHEADER = "BITMAPHEADER";
constexpr const char* WAVEFORMATEX = "WAVEFORMATEX";
constexpr const char* TIMESTAMP = "TIMESTAMP";
constexpr const char* EVENTTYPE = "EVENTTYPE";
constexpr const char* PARAM = "PARAM";
constexpr const char* USERSTRING = "USERSTRING";
constexpr const char* OBJECTTYPE = "OBJECTTYPE";
constexpr const char* OBJECTID = "OBJECTID";
constexpr const char* PARAM1 = "PARAM1";
constexpr const char* PARAM2 = "PARAM2";
constexpr const char* PARAM3 = "PARAM3";
constexpr const char* PARAM4 = "PARAM4";
constexpr const char* STRPARAM = "STRPARAM";
}  // namespace DerOdudNotifyKey

// Record and snapshot results: FLAGS bit of a snapshot (else a recording).
constexpr uint32_t RECORD_FLAG_SNAPSHOT = 0x400;

// ---------------------------------------------------------------------------
// Message ids of notify messages ("NOTIFYMSG" of type 1), base 1224
// ---------------------------------------------------------------------------

constexpr uint32_t NOTIFYMSG_BASE = 1224;
enum NOTIFYMSG_ID : uint32_t {
    NOTIFYMSG_CONNECT = 1225,          // wParam 1 connected / 0 failed, lParam error code
    NOTIFYMSG_LOGINSYSTEM = 1226,      // user id, error code
    NOTIFYMSG_ENTERROOM = 1227,        // room id, error code
    NOTIFYMSG_MICSTATECHANGE = 1228,   // user id, 1 open / 0 closed
    NOTIFYMSG_USERATROOM = 1229,       // user id, 1 entered / 0 left
    NOTIFYMSG_LINKCLOSE = 1230,        // error code of the link, the core's last error code
    NOTIFYMSG_ONLINEUSER = 1231,       // users online, room id
    NOTIFYMSG_CAMERASTATE = 1235,      // user id, camera state 0/1/2
    NOTIFYMSG_CHATMODECHANGE = 1236,   // user id, chat mode
    NOTIFYMSG_ACTIVESTATE = 1237,      // user id, state
    NOTIFYMSG_P2PCONNECTSTATE = 1238,  // user id, direct-channel state bits 0..3
    NOTIFYMSG_VIDEOSIZECHANGE = 1239,  // user id, height << 16 | width
    NOTIFYMSG_USERINFOUPDATE = 1240,   // 0, 0
    NOTIFYMSG_FRIENDSTATUS = 1241,     // friend's user id, 1 online
    NOTIFYMSG_PRIVATEREQUEST = 1245,   // requesting user, request id
    NOTIFYMSG_PRIVATEECHO = 1246,      // answering user, error code (401 peer left)
    NOTIFYMSG_PRIVATEEXIT = 1247,      // user, error code (401 peer left)
    NOTIFYMSG_SDKWARNING = 1265,       // warning code (800 UDP to the server abnormal), 0
};

// Warning code of NOTIFYMSG_SDKWARNING: UDP to the server does not work.
constexpr uint32_t SDKWARNING_UDP_ABNORMAL = 800;
