"""The engine answers discovery as a storage device: a client of our own on
a LAN host sends discover requests and reads the replies."""

import re

from discovery_probe import probe


def storage_id(engine):
    match = re.search(r"^StorageID=(\S+)$", engine.conf.read_text(), re.M)
    assert match, engine.conf.read_text()
    return match.group(1)


def engine_and_client(lan, engines):
    engine_host, client = lan.host("engine"), lan.host("client")
    engine_address, _ = lan.link(engine_host, client)
    engine = engines(namespace=engine_host)
    return engine, client, engine_address


def expected_items(engine, address, device_type, with_list):
    items = {}
    if device_type:
        items["1"] = device_type
    if with_list:
        items["45"] = [5]
    base = f"http://{address}:{engine.port}"
    items.update({"42": base, "44": storage_id(engine), "40": f"{base}/recorded_files.json"})
    return items


def test_sweep_request_gets_the_storage_replies(lan, engines):
    engine, client, address = engine_and_client(lan, engines)
    replies = probe(client, address, ["types=1,5"])
    assert [r["items"] for r in replies] == [
        expected_items(engine, address, 5, False),
        expected_items(engine, address, None, True),
    ]
    assert all(r["from"] == address and r["type"] == 3 for r in replies)
    # item order on the wire: type, list, base URL, StorageID, storage URL
    assert list(replies[0]["items"]) == ["1", "42", "44", "40"]


def test_broadcast_request_for_type_5_gets_three_replies_and_one_for_tuners_none(lan, engines):
    engine, client, address = engine_and_client(lan, engines)
    interface = client.run(["ip", "-o", "link", "show"]).stdout
    name = re.search(r"\d+: (qv\d+b)@", interface).group(1)
    # the request for tuners goes first; the three replies of the second prove
    # that the engine had read and dropped it
    replies = probe(client, "255.255.255.255", ["type=1", "type=5"], interface=name)
    assert [r["items"] for r in replies] == [
        expected_items(engine, address, 5, False),
        expected_items(engine, address, 5, True),
        expected_items(engine, address, 5, True),
    ]


def test_wildcard_device_id_gets_two_replies_and_another_id_none(lan, engines):
    engine, client, address = engine_and_client(lan, engines)
    replies = probe(client, address, ["id=12345678", "id=FFFFFFFF"])
    assert [r["items"] for r in replies] == [
        expected_items(engine, address, 5, False),
        expected_items(engine, address, 5, True),
    ]
