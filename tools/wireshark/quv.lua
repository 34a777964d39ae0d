-- Wireshark dissector for Quvarion frames on TCP.
--
-- A connection carries frames back to back: an 8-byte header (total length, then type, both
-- little-endian int32) and length - 8 payload bytes; a frame is at most 264 bytes. The
-- dissector reads the frames of each TCP segment in turn, asks TCP for more bytes when a frame
-- goes on in the next segment, and marks broken frames (a length below the header or above
-- 264, a payload too short for its type) as malformed without giving up on the rest; above 264
-- a receiver drops the connection, so the rest of that segment is not read as frames.
--
-- Ports: 6723 (quv-registryd) and the ports of the "TCP ports" preference; on any other port
-- a heuristic takes a connection whose segment begins with a header that a sender builds. A data payload carries no types:
-- its time and validity are always shown, its values once the "Type lists" preference names
-- the types, as a port file writes them (integer,dreal,dreal). Several lists separated by ';'
-- serve the two directions of a connection: each payload is decoded with the first list whose
-- size it has.
--
-- The Info column names the connection's role where the capture shows it: "registration" on
-- the daemon's port; otherwise the order in which a listening side accepted its connections,
-- seen from their opening handshakes (control first, then the listener's output, then its
-- input, as a server accepts a peer's three connections). A data record shows its time and
-- its first values. Doubles are shown with every digit that tells them apart (the shortest
-- text that reads back as the same double), so that what is shown can be typed into a filter:
-- quv.data.time == 0.30000000000000004.
--
-- Preferences (keys for tshark -o): quv.ports, the "TCP ports"; quv.types, the "Type lists".
-- Use: wireshark -X lua_script:/usr/share/quv/wireshark/quv.lua, or copy the file into the
-- personal Lua plugin folder (~/.local/lib/wireshark/plugins/).

local HEADER = 8
local MAX_LENGTH = 264
local DATA_HEADER = 16
local DAEMON_PORT = 6723

local quv = Proto("quv", "Quvarion")

local frame_types = {
  [0] = "FRAME_ERROR",
  [1] = "FRAME_ACK",
  [3] = "FRAME_DATA",
  [4] = "FRAME_CONTROL",
  [5] = "FRAME_SIMULATION",
}
local commands = { [1] = "CONTROL_RUN", [2] = "CONTROL_PAUSE", [3] = "CONTROL_TERMINATE" }
local error_messages = { [0] = "No error", [1] = "Data connection lost" }

local f = {
  connection = ProtoField.string("quv.connection", "Connection"),
  length = ProtoField.int32("quv.length", "Length", base.DEC),
  type = ProtoField.int32("quv.type", "Type", base.DEC, frame_types),
  type_name = ProtoField.string("quv.type_name", "Type name"),
  payload = ProtoField.bytes("quv.payload", "Payload"),
  error_code = ProtoField.int32("quv.error.code", "Error code", base.DEC),
  error_message = ProtoField.string("quv.error.message", "Error message"),
  command = ProtoField.int32("quv.control.command", "Command", base.DEC, commands),
  command_name = ProtoField.string("quv.control.name", "Command name"),
  ack = ProtoField.bool("quv.ack", "Acknowledgement"),
  text = ProtoField.string("quv.text", "Text"),
  time = ProtoField.double("quv.data.time", "Simulation time"),
  validity = ProtoField.double("quv.data.validity", "Validity"),
  types = ProtoField.string("quv.data.types", "Types"),
  event = ProtoField.int32("quv.data.event", "event"),
  boolean = ProtoField.int16("quv.data.boolean", "boolean"),
  char = ProtoField.uint8("quv.data.char", "char", base.HEX),
  integer = ProtoField.int32("quv.data.integer", "integer"),
  short = ProtoField.int16("quv.data.short", "short"),
  real = ProtoField.double("quv.data.real", "real"),
  dreal = ProtoField.double("quv.data.dreal", "dreal"),
  string = ProtoField.string("quv.data.string", "string"),
  extra = ProtoField.bytes("quv.data.extra", "Bytes after the values"),
}
quv.fields = {}
for _, field in pairs(f) do
  table.insert(quv.fields, field)
end

local malformed = ProtoExpert.new("quv.malformed", "Malformed frame", expert.group.MALFORMED,
  expert.severity.ERROR)
local unusual = ProtoExpert.new("quv.unusual", "Frame no sender of the library builds",
  expert.group.PROTOCOL, expert.severity.WARN)
quv.experts = { malformed, unusual }

quv.prefs.ports = Pref.range("TCP ports", tostring(DAEMON_PORT),
  "TCP ports whose connections carry frames, e.g. 6723,6724 (the daemon's and the example's)",
  65535)
quv.prefs.types = Pref.string("Type lists", "",
  "Types of the values of data payloads, comma-separated as in a port file "
    .. "(integer,dreal,dreal); several lists separated by ';' are tried in turn by payload size")

-- Value types by name: storage size and the field that shows a value.
local value_types = {
  event = { size = 4, field = f.event },
  boolean = { size = 2, field = f.boolean },
  char = { size = 1, field = f.char },
  integer = { size = 4, field = f.integer },
  short = { size = 2, field = f.short },
  real = { size = 8, field = f.real },
  dreal = { size = 8, field = f.dreal },
  complex = { size = 0 },
  dcomplex = { size = 0 },
  string = { size = 256, field = f.string },
  undefined = { size = 0 },
}

-- The shortest text that reads back as the same double: 0.3 stays 0.3, and the sum of 0.1
-- and 0.2 shows as 0.30000000000000004.
local function exact(value)
  for digits = 15, 17 do
    local text = string.format("%." .. digits .. "g", value)
    if tonumber(text) == value then return text end
  end
  return string.format("%.17g", value)
end

-- Adds a little-endian double with all its digits.
local function add_double(tree, field, range, label)
  local item = tree:add_le(field, range)
  item:set_text(label .. ": " .. exact(range:le_float()))
  return item
end

-- Connection roles, from the opening handshakes seen so far: tcp.stream -> role (false when
-- the role is not known), and how many connections each listening address:port accepted.
local ACCEPT_ORDER = { "control", "output", "input" }
local tcp_stream = Field.new("tcp.stream")
local roles = {}
local accepted = {}
local handshakes = Listener.new("tcp", "tcp.flags.syn == 1 && tcp.flags.ack == 0")

function handshakes.packet(pinfo)
  local stream = tcp_stream()
  if not stream or roles[stream.value] ~= nil then return end  -- seen before: a repeat
  if pinfo.dst_port == DAEMON_PORT then
    roles[stream.value] = "registration"
    return
  end
  local listener = tostring(pinfo.dst) .. ":" .. pinfo.dst_port
  accepted[listener] = (accepted[listener] or 0) + 1
  roles[stream.value] = ACCEPT_ORDER[accepted[listener]] or false
end

function handshakes.reset()
  roles = {}
  accepted = {}
end

-- The role of the packet's connection, or nil when the capture does not show it.
local function connection_role(pinfo)
  local stream = tcp_stream()
  local role = stream and roles[stream.value]
  if role then return role end
  if pinfo.src_port == DAEMON_PORT or pinfo.dst_port == DAEMON_PORT then return "registration" end
  return nil
end

-- The type lists of the preference, each { text, names, payload size }.
local type_lists = {}

local function parse_type_lists(text)
  local lists = {}
  for list_text in string.gmatch(text or "", "[^;]+") do
    list_text = list_text:match("^%s*(.-)%s*$")
    if list_text ~= "" then
      local list = { text = list_text, names = {}, size = DATA_HEADER }
      for name in string.gmatch(list_text, "[^,]+") do
        name = name:match("^%s*(.-)%s*$")
        table.insert(list.names, name)
        list.size = list.size + (value_types[name] or value_types.undefined).size
      end
      table.insert(lists, list)
    end
  end
  return lists
end

local tcp_ports = DissectorTable.get("tcp.port")
local registered_ports = nil

local function apply_preferences()
  type_lists = parse_type_lists(quv.prefs.types)
  if registered_ports ~= quv.prefs.ports then
    if registered_ports then tcp_ports:remove_all(quv) end
    tcp_ports:add(quv.prefs.ports, quv)
    registered_ports = quv.prefs.ports
  end
end

-- The list a payload of this size is decoded with: the first of that size, else the first.
local function choose_type_list(payload_size)
  for _, list in ipairs(type_lists) do
    if list.size == payload_size then return list end
  end
  return type_lists[1]
end

-- The text of one value for the Info column.
local function value_text(name, range)
  if name == "string" then return '"' .. range:stringz() .. '"' end
  if name == "real" or name == "dreal" then return exact(range:le_float()) end
  if name == "char" then return string.format("0x%02x", range:uint()) end
  return tostring(range:le_int())
end

local INFO_VALUES = 4  -- values shown in the Info column, the first of the record

-- Adds the values of a payload decoded with a type list; returns the text of the first few.
local function add_values(tree, payload, list)
  local values = tree:add(f.types, payload(0, 0), list.text)
  local texts = {}
  local offset = DATA_HEADER
  for index, name in ipairs(list.names) do
    local kind = value_types[name]
    local label = kind and name or ("undefined (" .. name .. ")")
    kind = kind or value_types.undefined
    if kind.size == 0 then
      values:add(payload(offset, 0), string.format("Value %d: %s, no bytes", index - 1, label))
    elseif offset + kind.size > payload:len() then
      values:add_proto_expert_info(malformed, string.format(
        "Value %d (%s) needs bytes %d to %d, the payload has %d: a receiver refuses the record",
        index - 1, name, offset, offset + kind.size - 1, payload:len()))
      return texts
    else
      local range = payload(offset, kind.size)
      local label = string.format("Value %d: %s", index - 1, name)
      if name == "string" then
        values:add(kind.field, range, range:stringz()):prepend_text(
          string.format("Value %d: ", index - 1))
      elseif name == "real" or name == "dreal" then
        add_double(values, kind.field, range, label)
      else
        values:add_le(kind.field, range):prepend_text(string.format("Value %d: ", index - 1))
      end
      if #texts < INFO_VALUES then table.insert(texts, value_text(name, range)) end
      offset = offset + kind.size
    end
  end
  if offset < payload:len() then
    values:add(f.extra, payload(offset)):append_text(" (ignored by a receiver)")
  end
  if #list.names > INFO_VALUES then table.insert(texts, "...") end
  return texts
end

local function dissect_data(tree, payload)
  tree:add(f.payload, payload)
  if payload:len() < DATA_HEADER then
    tree:add_proto_expert_info(malformed, string.format(
      "Data payload of %d bytes, shorter than its 16-byte time and validity", payload:len()))
    return "short payload"
  end
  local time = payload(0, 8):le_float()
  add_double(tree, f.time, payload(0, 8), "Simulation time")
  add_double(tree, f.validity, payload(8, 8), "Validity")
  local list = choose_type_list(payload:len())
  local info = "t=" .. exact(time)
  if list then
    local texts = add_values(tree, payload, list)
    if #texts > 0 then info = info .. " [" .. table.concat(texts, ", ") .. "]" end
  end
  return info
end

local function dissect_text(tree, payload)
  if payload:len() == 0 then
    tree:add_proto_expert_info(malformed, "Text frame without its terminating NUL")
    return '""'
  end
  local text = payload:stringz()
  tree:add(f.text, payload(0, math.min(#text + 1, payload:len())), text)
  if payload(payload:len() - 1, 1):uint() ~= 0 then
    tree:add_proto_expert_info(malformed, "Text frame without its terminating NUL")
  elseif #text + 1 ~= payload:len() then
    tree:add_proto_expert_info(unusual, "Bytes after the text's NUL")
  end
  return '"' .. text .. '"'
end

-- The int32 payload of an error or control frame. A receiver reads a shorter payload into a
-- zeroed buffer, so its missing bytes count as 0.
local function int32_payload(tree, frame_tvb, payload_len, field, what)
  if payload_len > 4 then
    tree:add_proto_expert_info(unusual, string.format("%d bytes after the %s", payload_len - 4,
      what))
  end
  if payload_len >= 4 then
    local range = frame_tvb(HEADER, 4)
    tree:add_le(field, range)
    return range:le_int()
  end
  local value = 0
  for i = payload_len - 1, 0, -1 do
    value = value * 256 + frame_tvb(HEADER + i, 1):uint()
  end
  tree:add(field, frame_tvb(HEADER, payload_len), value):append_text(" (missing bytes count as 0)")
  tree:add_proto_expert_info(unusual, string.format("%s of %d bytes, not 4", what, payload_len))
  return value
end

-- Dissects one whole frame in frame_tvb; returns the Info text for it.
local function dissect_frame(frame_tvb, tree)
  local length = frame_tvb(0, 4):le_int()
  local frame_type = frame_tvb(4, 4):le_int()
  local type_name = frame_types[frame_type] or string.format("unknown type %d", frame_type)
  local item = tree:add(quv, frame_tvb(), "Quvarion " .. type_name)
  local header = item:add(frame_tvb(0, HEADER), "Header")
  header:add_le(f.length, frame_tvb(0, 4))
  header:add_le(f.type, frame_tvb(4, 4))
  item:add(f.type_name, frame_tvb(4, 4), type_name):set_generated()

  if length > MAX_LENGTH then
    item:add_proto_expert_info(malformed, string.format(
      "Length %d above the %d-byte maximum: a receiver drops the connection", length, MAX_LENGTH))
    if frame_tvb:len() > HEADER then item:add(f.payload, frame_tvb(HEADER)) end
    return type_name .. " oversize, length " .. length
  end
  if length < HEADER then
    item:add_proto_expert_info(malformed, string.format(
      "Length %d below the %d-byte header: a receiver reads the header alone", length, HEADER))
  end
  local payload_len = frame_tvb:len() - HEADER
  local payload = frame_tvb(HEADER, payload_len)

  if frame_type == 0 then
    local code = int32_payload(item, frame_tvb, payload_len, f.error_code, "error code")
    local message = error_messages[code] or "Unknown error"
    item:add(f.error_message, frame_tvb(0, 0), message):set_generated()
    return string.format("%s %d: %s", type_name, code, message)
  elseif frame_type == 1 then
    item:add(f.ack, frame_tvb(4, 4), true):set_generated()
    if payload_len > 0 then
      item:add(f.payload, payload)
      item:add_proto_expert_info(unusual, "Acknowledgement with a payload")
    end
    return type_name
  elseif frame_type == 3 then
    return type_name .. " " .. dissect_data(item, payload)
  elseif frame_type == 4 then
    local command = int32_payload(item, frame_tvb, payload_len, f.command, "command")
    local name = commands[command] or string.format("unknown command %d", command)
    item:add(f.command_name, frame_tvb(0, 0), name):set_generated()
    return type_name .. " " .. name
  elseif frame_type == 5 then
    return type_name .. " " .. dissect_text(item, payload)
  end
  if payload_len > 0 then item:add(f.payload, payload) end
  item:add_proto_expert_info(unusual, string.format(
    "Frame type %d: no sender builds it, a receiver drops it", frame_type))
  return type_name
end

-- The bytes that one frame starting here takes in the stream. An oversize length is a broken
-- stream (a receiver gives up on the connection), so it takes the rest of the segment.
local function frame_size(tvb, offset)
  local length = tvb(offset, 4):le_int()
  if length > MAX_LENGTH then return tvb:len() - offset end
  return math.max(length, HEADER)
end

local function dissect(tvb, pinfo, tree)
  local total = tvb:len()
  local offset = 0
  local infos = {}
  while offset < total do
    local rest = total - offset
    if rest < HEADER then
      pinfo.desegment_offset = offset
      pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
      break
    end
    local size = frame_size(tvb, offset)
    if size > rest then
      pinfo.desegment_offset = offset
      pinfo.desegment_len = size - rest
      break
    end
    local frame_tvb = tvb(offset, size):tvb()
    local ok, info = pcall(dissect_frame, frame_tvb, tree)
    if not ok then
      tree:add_proto_expert_info(malformed, "Undecodable frame: " .. tostring(info))
      info = "undecodable frame"
    end
    table.insert(infos, info)
    offset = offset + size
  end
  if #infos > 0 then
    pinfo.cols.protocol = "QUV"
    local role = connection_role(pinfo)
    local info = table.concat(infos, ", ")
    if role then
      tree:add(f.connection, tvb(0, 0), role):set_generated()
      info = role .. ": " .. info
    end
    pinfo.cols.info = info
  end
  return total
end

-- Whether a segment on a port of no registration begins with a frame header that a sender of
-- the library builds: a known type, with a length that fits the type.
local function looks_like_frame(tvb)
  if tvb:len() < HEADER then return false end
  local length = tvb(0, 4):le_int()
  local frame_type = tvb(4, 4):le_int()
  if frame_type == 1 then return length == HEADER end
  if frame_type == 0 then return length == 12 end
  if frame_type == 4 then
    return length == 12 and tvb:len() >= 12 and commands[tvb(8, 4):le_int()] ~= nil
  end
  if frame_type == 3 then return length >= HEADER + DATA_HEADER and length <= MAX_LENGTH end
  if frame_type == 5 then
    if length < HEADER + 1 or length > MAX_LENGTH then return false end
    return tvb:len() < length or tvb(length - 1, 1):uint() == 0
  end
  return false
end

local function heuristic(tvb, pinfo, tree)
  if not looks_like_frame(tvb) then return false end
  pinfo.conversation = quv
  dissect(tvb, pinfo, tree)
  return true
end

quv.dissector = dissect
quv.prefs_changed = apply_preferences
quv:register_heuristic("tcp", heuristic)
apply_preferences()
