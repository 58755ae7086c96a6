#!/usr/bin/python3
"""Checks JSON-RPC lines of a Codex app-server conversation against the schema bundle that
`codex app-server generate-json-schema --out DIR` writes.

    check_messages.py SCHEMA_DIR transcript FILE...   lines "< JSON" (the client wrote) and
                                                      "> JSON" (the app-server wrote)
    check_messages.py SCHEMA_DIR script FILE...       data files of mivo-fake-codex: every "> "
                                                      line, with "$ID" standing for the id the
                                                      fake last read

A request is checked against its method's params, a notification likewise, a reply against the
response type of the request it answers (matched by id, either way). Prints one line per fault
and exits 1 when there is any; else prints how many messages were checked and exits 0.
"""
import json
import os
import sys

import jsonschema


class Bundle:
    def __init__(self, folder):
        self.files = {}
        for root, _, names in os.walk(folder):
            for name in names:
                if name.endswith(".json"):
                    self.files.setdefault(name[: -len(".json")], os.path.join(root, name))
        self.cache = {}

    def schema(self, name):
        if name not in self.cache:
            path = self.files.get(name)
            if path is None:
                raise KeyError(f"the bundle has no {name}")
            with open(path, encoding="utf-8") as f:
                self.cache[name] = json.load(f)
        return self.cache[name]

    def branch(self, union, method):
        """The member of a union (ClientRequest, ServerNotification, ...) for one method,
        with its file's definitions, or None when the union has no such method."""
        whole = self.schema(union)
        for member in whole.get("oneOf", []):
            names = member.get("properties", {}).get("method", {}).get("enum", [])
            if method in names:
                return dict(member, definitions=whole.get("definitions", {}))
        return None

    def response_of(self, union, method):
        """The name of the response type that answers `method`'s request (its params type's
        name with Params turned into Response)."""
        member = self.branch(union, method)
        if member is None:
            return None
        ref = member.get("properties", {}).get("params", {}).get("$ref", "")
        name = ref.rsplit("/", 1)[-1]
        if not name.endswith("Params"):
            return None
        return name[: -len("Params")] + "Response"


def errors_of(schema, value):
    validator = jsonschema.Draft7Validator(schema)
    found = []
    for error in sorted(validator.iter_errors(value), key=lambda e: list(e.absolute_path)):
        at = "/".join(str(p) for p in error.absolute_path) or "(top)"
        found.append(f"{at}: {error.message[:300]}")
    return found


class Conversation:
    """Requests outstanding each way, so that replies can be checked against their method."""

    SIDES = {
        "client": ("ClientRequest", "ClientNotification"),
        "server": ("ServerRequest", "ServerNotification"),
    }

    # Notifications the program sends when a thread asks for its raw items, which even the
    # experimental bundle does not describe.
    UNDESCRIBED = {"rawResponseItem/completed", "rawResponse/completed"}

    def __init__(self, bundle):
        self.bundle = bundle
        self.asked = {"client": {}, "server": {}}  # side -> id (as JSON text) -> method
        self.checked = 0

    def check(self, side, message):
        """The faults of one message `side` sent."""
        self.checked += 1
        if not isinstance(message, dict):
            return ["not a JSON object"]
        other = "server" if side == "client" else "client"
        requests, notifications = self.SIDES[side]
        method = message.get("method")
        if "method" in message:
            if not isinstance(method, str):
                return ["the method is not a string"]
            union = requests if "id" in message else notifications
            member = self.bundle.branch(union, method)
            if member is None and "id" not in message and method in self.UNDESCRIBED:
                return []
            if member is None:
                return [f"{method} is no {union}"]
            if "id" in message:
                self.asked[side][json.dumps(message["id"])] = method
            return [f"{method}: {e}" for e in errors_of(member, message)]
        if "error" in message:
            return [f"error reply: {e}" for e in errors_of(self.bundle.schema("JSONRPCError"), message)]
        faults = [f"reply: {e}" for e in errors_of(self.bundle.schema("JSONRPCResponse"), message)]
        if faults:
            return faults
        key = json.dumps(message["id"])
        asked = self.asked[other].pop(key, None)
        if asked is None:
            return [f"reply to {key}, which was not asked"]
        name = self.bundle.response_of(self.SIDES[other][0], asked)
        if name is None:
            return [f"no response type for {asked}"]
        return [f"reply to {asked} ({name}): {e}" for e in errors_of(self.bundle.schema(name), message["result"])]

    def expect_reply(self, side, message_id, method):
        self.asked[side][json.dumps(message_id)] = method


def check_transcript(bundle, path, report):
    talk = Conversation(bundle)
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if line[:2] not in ("< ", "> "):
                continue
            side = "client" if line[0] == "<" else "server"
            try:
                message = json.loads(line[2:])
            except ValueError as e:
                report(f"{path}:{number}: not JSON: {e}")
                continue
            for fault in talk.check(side, message):
                report(f"{path}:{number}: {fault}")
    return talk.checked


def check_script(bundle, path, report):
    """The fake's data file: "< METHOD" stands for a client request (given an id of its own),
    "< reply" for the client's answer to the fake's last request, "< *" for a request of any
    method (a reply to it is checked as a reply only)."""
    talk = Conversation(bundle)
    last_id = None
    next_id = 1
    last_server_request = None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if line.startswith("< "):
                want = line[2:]
                if want == "reply":
                    last_id = last_server_request
                    if last_id is not None:
                        talk.asked["server"].pop(json.dumps(last_id), None)
                elif want == "*":
                    last_id = None
                else:
                    last_id = next_id
                    next_id += 1
                    talk.expect_reply("client", last_id, want)
                continue
            if not line.startswith("> "):
                continue
            text = line[2:].replace("$ID", json.dumps(last_id))
            try:
                message = json.loads(text)
            except ValueError as e:
                report(f"{path}:{number}: not JSON: {e}")
                continue
            if isinstance(message, dict) and "method" not in message and last_id is None:
                talk.checked += 1
                for e in errors_of(bundle.schema("JSONRPCResponse"), message):
                    report(f"{path}:{number}: reply: {e}")
                continue
            if isinstance(message, dict) and "method" in message and "id" in message:
                last_server_request = message["id"]
            for fault in talk.check("server", message):
                report(f"{path}:{number}: {fault}")
    return talk.checked


def main(argv):
    if len(argv) < 4 or argv[2] not in ("transcript", "script"):
        print(__doc__, file=sys.stderr)
        return 2
    bundle = Bundle(argv[1])
    faults = []
    check = check_transcript if argv[2] == "transcript" else check_script
    checked = sum(check(bundle, path, faults.append) for path in argv[3:])
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"checked {checked} messages")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
