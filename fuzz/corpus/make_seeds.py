#!/usr/bin/env python3
"""Writes the hand-made seed inputs of every fuzz target into fuzz/corpus/<target>/.
The files are kept in the repository; run this again after changing a seed here."""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def frame(payload):
    return b"TRVD\x01" + struct.pack("<Q", len(payload)) + payload


def active_list_seeds():
    item = lambda key, **extra: dict({"key": key, "delay": 30, "lastlogsize": 0, "mtime": 0}, **extra)
    docs = {
        "list_plain": {"response": "success", "data": [item("agent.ping"), item("system.uptime")]},
        "list_key_orig": {"response": "success", "data": [item("vfs.fs.size[/,free]", key_orig="vfs.fs.size[/,free]")]},
        "list_log": {"response": "success", "data": [item("log[/tmp/a.log,error,UTF-8,100,skip]",
                                                          lastlogsize=1024, mtime=1700000000)]},
        "list_logrt": {"response": "success", "data": [item("logrt[/tmp/^a.*\\.log$,@errors]")],
                       "regexp": [{"name": "errors", "expression": "error", "expression_type": 3,
                                   "exp_delimiter": ",", "case_sensitive": 1}]},
        "list_eventlog": {"response": "success", "data": [item("eventlog[System,,Error]")]},
        "list_refresh_unsupported": {"response": "success", "data": [item("agent.ping", refresh_unsupported=600)]},
        "list_empty": {"response": "success", "data": []},
        "failed": {"response": "failed", "info": "host [h] not found"},
        "upload_reply": {"response": "success", "info": "processed: 1; failed: 0; total: 1; seconds spent: 0.0001"},
    }
    seeds = {name: json.dumps(doc).encode() for name, doc in docs.items()}
    seeds["truncated"] = b'{"response":"success","data":[{"key":"agent.ping","delay":'
    seeds["negative_delay"] = b'{"response":"success","data":[{"key":"agent.ping","delay":-1}]}'
    return seeds


def comms_seeds():
    # First byte: bit 0 read to close, bit 1 close at the end, the rest drives read sizes.
    return {
        "framed_key": b"\x00" + frame(b"agent.ping"),
        "framed_to_close": b"\x03" + frame(b'{"request":"active checks","host":"h"}'),
        "plain_line": b"\x02agent.version\n",
        "plain_to_close": b"\x03system.uptime",
        "short_frame": b"\x02" + b"TRVD\x01" + struct.pack("<Q", 100) + b"abc",
        "long_frame": b"\x00" + b"TRVD\x01" + struct.pack("<Q", 2) + b"abcdef",
        "huge_length": b"\x00" + b"TRVD\x01" + struct.pack("<Q", 1 << 40),
        "bad_version": b"\x02" + b"TRVD\x02" + struct.pack("<Q", 3) + b"abc",
        "large_payload": b"\x01" + frame(b"x" * 3000),
    }


def conf_seeds():
    # First line doubles as an Include value; first byte bit 0 chooses strict mode.
    return {
        "typed": b"A=5\nB=10K\nC=text\nD=a,b,c\nE=one\nE=two\nF=1\nG=set\n",
        "glob_first": b"/etc/tarvos/conf.d/*.conf\nF=1\nG=x\n",
        "out_of_range": b"A=1000\nF=1\nG=x\n",
        "unknown_name": b"Z=1\nF=1\nG=x\n",
        "comments_blanks": b"# comment\n\n   \nF = 2 \nG=  spaced  \n",
        "missing_mandatory": b"A=2\n",
        "no_equals": b"A\nF=1\n",
        "bad_utf8": b"C=\xff\xfe\nF=1\nG=x\n",
        "suffixes": b"1w\nB=3h\nF=1\nG=x\n",
        "include_line": b"Include=/nonexistent/*.conf\nF=1\nG=x\n",
    }


def encoding_seeds():
    # First byte picks the encoding (index into the target's table), second the buffer size.
    return {
        "utf8_lines": b"\x01\x10" + "first line\nsecond – line\r\nthird".encode("utf-8"),
        "utf16le_bom": b"\x04\x08" + b"\xff\xfe" + "a\nb\r\n".encode("utf-16-le"),
        "utf16be": b"\x05\x20" + "line\n".encode("utf-16-be"),
        "utf32le": b"\x0b\x3f" + "x\ny\n".encode("utf-32-le"),
        "cp1251": b"\x0c\x05" + "строка\n".encode("cp1251"),
        "koi8r": b"\x0e\x07" + "текст\n".encode("koi8-r"),
        "shift_jis": b"\x10\x09" + "日本語\n".encode("shift_jis"),
        "odd_utf16": b"\x04\x02" + b"a\x00\n",
        "unknown": b"\x1c\x01abc\n",
    }


def json_seeds():
    return {
        "object": b'{"a":1,"b":"text","c":[1,2,{"d":null}],"e":true,"f":false,"g":-1.5e3}',
        "escapes": b'{"s":"\\"quoted\\" \\\\ \\/ \\b\\f\\n\\r\\t \\u00e9 \\ud83d\\ude00"}',
        "nested": b'{"a":{"b":{"c":{"d":[[[[]]]]}}}}',
        "agent_data": b'{"request":"agent data","data":[{"host":"h","key":"k","value":"v","clock":1,"ns":2}]}',
        "bad_trailing": b'{"a":1,}',
        "bad_unicode": b'{"a":"\\ud800"}',
        "unterminated": b'{"a":"x',
        "array_top": b'[1,2,3]',
    }


def sender_seeds():
    # First byte: bit 0 time stamps, bit 1 a default host.
    return {
        "plain": b"\x00host key value",
        "quoted": b'\x00"host name" "key[a,b]" "value with \\"quotes\\""',
        "timestamp": b"\x01host key 1700000000 value",
        "default_host": b"\x02- key value",
        "missing_value": b"\x00host key",
        "bad_timestamp": b"\x01host key abc value",
        "tabs": b"\x00host\tkey\tvalue",
        "unterminated_quote": b'\x00"host key value',
    }


def item_key_seeds():
    return {
        "plain": b"agent.ping",
        "params": b"vfs.fs.size[/,free]",
        "quoted": b'system.run["echo a,b",wait]',
        "nested_array": b"net.tcp.service[tcp,,[80,443]]",
        "empty_params": b"key[,,]",
        "escaped_quote": b'key["a\\"b",c]',
        "unclosed": b"key[a,b",
        "bad_name": b"key name[a]",
        "trailing": b"key[a]x",
        "log": b"log[/var/log/syslog,\"error|fail\",UTF-8,100,skip,,5]",
    }


def tls_settings_seeds():
    lines = lambda *values: "\n".join(values).encode()
    absent = "-"
    # First byte: role (agent, sender, get by value mod 3), 0x10 active servers, 0x20 listeners.
    return {
        "agent_psk_both": b"\x30" + lines("psk", "unencrypted,psk", absent, absent, absent, absent, absent, absent,
                                          "identity", "/tmp/agent.psk", "1f87b595725ac58dd977beef14b97461"),
        "agent_cert": b"\x30" + lines("cert", "cert", "/tmp/ca.pem", "/tmp/crl.pem", "CN=issuer", "CN=subject",
                                      "/tmp/cert.pem", "/tmp/key.pem", absent, absent, ""),
        "sender_psk_missing_file": b"\x01" + lines("psk", absent, absent, absent, absent, absent, absent, absent,
                                                   "identity", absent, ""),
        "get_unencrypted": b"\x02" + lines("unencrypted", absent, absent, absent, absent, absent, absent, absent,
                                           absent, absent, ""),
        "bad_mode": b"\x10" + lines("tls", absent, absent, absent, absent, absent, absent, absent, absent, absent,
                                    ""),
        "blank_value": b"\x20" + lines(absent, " ", absent, absent, absent, absent, absent, absent, absent, absent,
                                       ""),
        "bad_identity_utf8": b"\x10psk\n-\n-\n-\n-\n-\n-\n-\n\xff\xfe\n/tmp/k\n",
        "key_too_short": b"\x01" + lines("psk", absent, absent, absent, absent, absent, absent, absent, "id",
                                         "/tmp/k", "abcd"),
        "key_odd_digits": b"\x01" + lines("psk", absent, absent, absent, absent, absent, absent, absent, "id",
                                          "/tmp/k", "1f87b595725ac58dd977beef14b9746"),
    }


def sender_config_seeds():
    # First byte: bit 0 -z given, bit 1 -p given, bit 2 -s given.
    return {
        "server_active": b"\x00ServerActive=127.0.0.1:10051\nHostname=host\n",
        "ipv6": b"\x00ServerActive=[::1]:10051,other\n",
        "bare_ipv6": b"\x00ServerActive=::1\n",
        "bad_port": b"\x00ServerActive=host:99999\n",
        "z_wins": b"\x03ServerActive=ignored:1\n",
        "tls": b"\x04TLSConnect=psk\nTLSPSKIdentity=id\nTLSPSKFile=/tmp/k\nSourceIP=127.0.0.1\n",
        "unknown_lenient": b"\x00Unknown=1\nServerActive=h\n",
        "empty_host": b"\x00ServerActive=:10051\n",
        "bad_line": b"\x00ServerActive\n",
    }


def log_reader_seeds():
    # Bytes: encoding index, expression index (0x80: output template), start (0x80: repeat past a block).
    return {
        "utf8_lines": b"\x01\x01\x00" + b"alpha\nbeta\r\ngamma\nunfinished",
        "no_encoding_numbers": b"\x00\x02\x00" + b"10 one\nx two\n20 three\n",
        "utf16le": b"\x02\x03\x00" + "xz\nyzz\r\nq\n".encode("utf-16-le"),
        "utf16be_bom": b"\x03\x04\x00" + b"\xfe\xff" + "line\n".encode("utf-16-be"),
        "utf32le": b"\x04\x84\x00" + "a\nb\n".encode("utf-32-le"),
        "cp1251": b"\x08\x04\x00" + "ошибка\n".encode("cp1251"),
        "start_inside": b"\x01\x04\x45" + b"0123456789\nabcdef\n",
        "large_record": b"\x01\x04\x80" + b"no line end here " * 4,
        "many_lines": b"\x00\x01\x80" + b"a line\n",
        "odd_utf16": b"\x02\x04\x00" + b"a\x00\n\x00b",
        "unknown_encoding": b"\x09\x00\x00" + b"text\n",
    }


TARGETS = {
    "fuzz_active_list": active_list_seeds,
    "fuzz_comms": comms_seeds,
    "fuzz_conf": conf_seeds,
    "fuzz_encoding": encoding_seeds,
    "fuzz_json": json_seeds,
    "fuzz_sender": sender_seeds,
    "fuzz_item_key": item_key_seeds,
    "fuzz_tls_settings": tls_settings_seeds,
    "fuzz_sender_config": sender_config_seeds,
    "fuzz_log_reader": log_reader_seeds,
}


def main():
    for target, seeds in TARGETS.items():
        folder = os.path.join(HERE, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds().items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


main()
