"""Config and Patch: the point-cloud split's configuration classes and their JSON text."""
import json
import math
import pathlib
import weakref

import pytest

from tarnbeck.splat import BoundingBox, Config, Patch

from conftest import IS_PYPY, only_cpython

INF = math.inf
DATA = pathlib.Path(__file__).resolve().parent.parent / "data" / "json"


def vectors(kind):
    path = DATA / f"{kind}.jsonl"
    rows = [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines() if line.strip()]
    return [pytest.param(row["text"], row["expect"], id=f"{kind}-{i}") for i, row in enumerate(rows)]


def bounds(patch):
    return (patch.min_x, patch.min_y, patch.max_x, patch.max_y)


def patch_record(patch):
    return {
        "min_x": finite_or_none(patch.min_x),
        "min_y": finite_or_none(patch.min_y),
        "max_x": finite_or_none(patch.max_x),
        "max_y": finite_or_none(patch.max_y),
        "output_file": patch.output_file,
    }


def finite_or_none(value):
    assert type(value) is float
    return value if math.isfinite(value) else None


def config_record(config):
    """The record as the reference vectors write it (infinities as null)."""
    return {
        "input_file": config.input_file,
        "sample_percentage": finite_or_none(config.sample_percentage),
        "minZ": finite_or_none(config.min_z),
        "maxZ": finite_or_none(config.max_z),
        "patches": [patch_record(p) for p in config.patches],
    }


def example_config():
    config = Config("cloud.ply")
    config.sample_percentage = 50
    config.max_z = 12.5
    config.add_patch(Patch.with_bounds("a.bin", 0, -10.5, 100, 1e20))
    config.add_patch(Patch("b.bin"))
    return config


# ---- Patch


def test_patch_defaults_cover_the_plane():
    patch = Patch("out/p.bin")
    assert bounds(patch) == (-INF, -INF, INF, INF)
    assert patch.output_file == "out/p.bin"
    assert all(type(v) is float for v in bounds(patch))


def test_with_bounds_order_and_conversion():
    patch = Patch.with_bounds("a.bin", 0, 1, 10, 11)
    assert bounds(patch) == (0.0, 1.0, 10.0, 11.0)
    assert all(type(v) is float for v in bounds(patch))
    # The BoundingBox order (min_x, max_x, min_y, max_y) gives another rectangle, silently.
    assert bounds(Patch.with_bounds("a.bin", 0, 10, 1, 11)) == (0.0, 10.0, 1.0, 11.0)


def test_with_bounds_keywords_in_any_order_and_always_a_patch():
    patch = Patch.with_bounds(max_y=4, output_file="k", min_y=2, max_x=3, min_x=True)
    assert bounds(patch) == (1.0, 2.0, 3.0, 4.0) and patch.output_file == "k"
    from_instance = Patch("x").with_bounds("y", 5, 6, 1, 2)  # a minimum above its maximum is kept
    assert type(from_instance) is Patch and bounds(from_instance) == (5.0, 6.0, 1.0, 2.0)


def test_with_bounds_converts_in_parameter_order():
    with pytest.raises(TypeError, match=r"^argument 'output_file': "):
        Patch.with_bounds(1, "bad", 0, 0, 0)
    with pytest.raises(TypeError, match=r"^argument 'min_y': "):
        Patch.with_bounds("a", 0, "bad", 0, "worse")

    class NoFloat:
        def __float__(self):
            raise ValueError("not today")

    with pytest.raises(ValueError, match="^not today$"):
        Patch.with_bounds("a", 0, 0, NoFloat(), 0)
    with pytest.raises(UnicodeEncodeError):
        Patch.with_bounds("\ud800", 0, 0, 0, 0)


@pytest.mark.parametrize("name", ["min_x", "min_y", "max_x", "max_y"])
def test_patch_bound_setters(name):
    patch = Patch("a")
    setattr(patch, name, 7)
    assert getattr(patch, name) == 7.0 and type(getattr(patch, name)) is float
    setattr(patch, name, float("nan"))
    assert math.isnan(getattr(patch, name))
    setattr(patch, name, -0.0)
    with pytest.raises(TypeError) as info:
        setattr(patch, name, "3")
    assert str(info.value).startswith(f"argument '{name}': ")
    assert math.copysign(1, getattr(patch, name)) == -1, "a failed assignment keeps the old value"


def test_patch_output_file_setter():
    patch = Patch("a")
    patch.output_file = ""
    assert patch.output_file == ""
    patch.output_file = "é/中.bin"
    with pytest.raises(TypeError, match=r"^argument 'output_file': 'int' object cannot be converted to "):
        patch.output_file = 3
    with pytest.raises(UnicodeEncodeError):
        patch.output_file = "\udc80"
    assert patch.output_file == "é/中.bin"


@pytest.mark.parametrize("name", ["min_x", "min_y", "max_x", "max_y", "output_file"])
def test_patch_properties_cannot_be_deleted(name):
    patch = Patch.with_bounds("a", 1, 2, 3, 4)
    before = getattr(patch, name)
    with pytest.raises(AttributeError) as info:
        delattr(patch, name)
    assert str(info.value) == "can't delete attribute"
    assert getattr(patch, name) == before


# ---- Config


def test_config_defaults():
    config = Config("cloud.ply")
    assert config.input_file == "cloud.ply"
    assert config.sample_percentage == 100.0 and type(config.sample_percentage) is float
    assert (config.min_z, config.max_z) == (-INF, INF)
    assert config.patches == []
    assert not hasattr(config, "minZ") and not hasattr(config, "maxZ")


@pytest.mark.parametrize("value", [0, -5, 250, 12.5, True])
def test_sample_percentage_is_not_tested(value):
    config = Config("c")
    config.sample_percentage = value
    assert config.sample_percentage == float(value) and type(config.sample_percentage) is float


def test_config_setters_store_exactly_and_keep_old_values_on_failure():
    config = Config("c")
    config.sample_percentage = float("nan")
    assert math.isnan(config.sample_percentage)
    config.min_z, config.max_z = 5, -5  # min above max is stored
    assert (config.min_z, config.max_z) == (5.0, -5.0)
    config.input_file = "other.ply"
    for name, bad in [("input_file", b"x.ply"), ("sample_percentage", "50"), ("min_z", None),
                      ("max_z", [1]), ("patches", 3)]:
        with pytest.raises(TypeError) as info:
            setattr(config, name, bad)
        assert str(info.value).startswith(f"argument '{name}': "), name
    assert (config.input_file, config.min_z, config.max_z) == ("other.ply", 5.0, -5.0)
    assert math.isnan(config.sample_percentage)


@pytest.mark.parametrize("name", ["input_file", "sample_percentage", "min_z", "max_z", "patches"])
def test_config_properties_cannot_be_deleted(name):
    config = example_config()
    before = config.to_json()
    with pytest.raises(AttributeError) as info:
        delattr(config, name)
    assert str(info.value) == "can't delete attribute"
    assert config.to_json() == before


def test_patches_reads_are_copies():
    config = example_config()
    first = config.patches
    first.append(Patch("c.bin"))
    first[0].min_x = 99
    second = config.patches
    assert [p.output_file for p in second] == ["a.bin", "b.bin"]
    assert second[0].min_x == 0.0
    third = config.patches
    assert third is not second
    assert all(a is not b for a, b in zip(second, third))
    assert [patch_record(p) for p in second] == [patch_record(p) for p in third]
    second[1].output_file = "changed"
    assert third[1].output_file == "b.bin" and config.patches[1].output_file == "b.bin"


def test_add_patch_stores_independent_copies():
    config = Config("c")
    patch = Patch.with_bounds("a.bin", 0, 0, 1, 1)
    assert config.add_patch(patch) is None
    assert config.add_patch(patch=patch) is None
    patch.max_x = 50
    patch.output_file = "moved.bin"
    stored = config.patches
    assert [(p.output_file, p.max_x) for p in stored] == [("a.bin", 1.0), ("a.bin", 1.0)]
    stored[0].max_x = 7
    assert [p.max_x for p in config.patches] == [1.0, 1.0]


def test_assigning_patches_copies_in_sequence_order():
    config = Config("c")
    a, b = Patch("a"), Patch("b")
    config.patches = (b, a, b)
    assert [p.output_file for p in config.patches] == ["b", "a", "b"]
    b.output_file = "b2"
    assert [p.output_file for p in config.patches] == ["b", "a", "b"]
    config.patches = [a]
    assert [p.output_file for p in config.patches] == ["a"]
    config.patches = ()
    assert config.patches == []
    config.patches = [a]
    config.patches = []
    assert config.patches == []


class SequenceOf:
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, *items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


class FailingSequence(SequenceOf):
    def __getitem__(self, i):
        if i == 1:
            raise KeyError("second item")
        return super().__getitem__(i)


@pytest.mark.parametrize(
    "value, error, text",
    [
        ([Patch("x"), Patch("y"), 3], TypeError, "argument 'patches': 'int' object cannot be converted to 'Patch'"),
        ((Patch("x"), Patch("y"), BoundingBox(0, 1, 0, 1)), TypeError,
         "argument 'patches': 'BoundingBox' object cannot be converted to 'Patch'"),
        ("", TypeError, None),
        ("ab", TypeError, None),
        ({"a": Patch("x")}, TypeError, "argument 'patches': 'dict' object cannot be converted to "),
        ({Patch("x")}, TypeError, "argument 'patches': 'set' object cannot be converted to "),
        ((p for p in [Patch("x")]), TypeError, "argument 'patches': 'generator' object cannot be converted to "),
        (None, TypeError, "argument 'patches': 'NoneType' object cannot be converted to "),
        (FailingSequence(Patch("x"), Patch("y")), KeyError, "'second item'"),
    ],
)
def test_failed_patches_assignment_keeps_the_old_list(value, error, text):
    config = example_config()
    before = config.to_json()
    with pytest.raises(error) as info:
        config.patches = value
    assert type(info.value) is error
    if text is None:  # a str, even the empty one, is refused as a sequence of patches
        assert str(info.value).startswith("argument 'patches': ") and "str" in str(info.value)
    else:
        assert str(info.value).startswith(text)
    assert config.to_json() == before


def test_patches_accepts_any_sequence():
    config = Config("c")
    config.patches = SequenceOf(Patch("s1"), Patch("s2"))
    assert [p.output_file for p in config.patches] == ["s1", "s2"]


def test_add_patch_refuses_other_objects():
    config = example_config()
    for bad in [3, "a.bin", config, BoundingBox(0, 1, 0, 1), None]:
        with pytest.raises(TypeError) as info:
            config.add_patch(bad)
        assert str(info.value) == (
            f"argument 'patch': '{type(bad).__name__}' object cannot be converted to 'Patch'"
        )
    assert len(config.patches) == 2


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: Patch(), "Patch.__new__() missing 1 required positional argument: 'output_file'"),
        (lambda: Patch("a", "b"), "Patch.__new__() takes 1 positional arguments but 2 were given"),
        (lambda: Patch(path="a"), "Patch.__new__() got an unexpected keyword argument 'path'"),
        (lambda: Patch.with_bounds("a", 1, 2),
         "Patch.with_bounds() missing 2 required positional arguments: 'max_x' and 'max_y'"),
        (lambda: Patch.with_bounds(),
         "Patch.with_bounds() missing 5 required positional arguments: "
         "'output_file', 'min_x', 'min_y', 'max_x', and 'max_y'"),
        (lambda: Patch.with_bounds("a", 1, 2, 3, 4, 5),
         "Patch.with_bounds() takes 5 positional arguments but 6 were given"),
        (lambda: Patch.with_bounds("a", 1, 2, 3, 4, min_x=0),
         "Patch.with_bounds() got multiple values for argument 'min_x'"),
        (lambda: Config(), "Config.__new__() missing 1 required positional argument: 'input_file'"),
        (lambda: Config(input="a"), "Config.__new__() got an unexpected keyword argument 'input'"),
        (lambda: Config("a").add_patch(), "Config.add_patch() missing 1 required positional argument: 'patch'"),
        (lambda: Config("a").add_patch(Patch("p"), Patch("q")),
         "Config.add_patch() takes 1 positional arguments but 2 were given"),
        (lambda: Config.from_json("{}", json_str="{}"),
         "Config.from_json() got multiple values for argument 'json_str'"),
        (lambda: Config.from_json(text="{}"), "Config.from_json() got an unexpected keyword argument 'text'"),
        (lambda: Config.from_file(), "Config.from_file() missing 1 required positional argument: 'file_path'"),
        (lambda: Config("a").from_file("x", "y"),
         "Config.from_file() takes 1 positional arguments but 2 were given"),
    ],
)
def test_binding_errors(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


def test_to_json_takes_no_arguments():
    with pytest.raises(TypeError):
        Config("a").to_json(1)
    with pytest.raises(TypeError):
        Config("a").to_json(indent=2)


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda p: Config(p), "input_file"),
        (lambda p: Config.from_file(p), "file_path"),
        (lambda p: Config.from_json(p), "json_str"),
        (lambda p: Patch(p), "output_file"),
    ],
)
def test_path_objects_are_refused(call, name, tmp_path):
    path = tmp_path / "config.json"
    path.write_text('{"input_file": "c", "patches": []}', encoding="utf-8")
    with pytest.raises(TypeError) as info:
        call(path)
    assert type(info.value) is TypeError
    assert str(info.value).startswith(f"argument '{name}': '")
    assert "Path' object cannot be converted to '" in str(info.value)


# ---- JSON text


EXAMPLE_LINES = [
    (0, "{"),
    (2, '"input_file": "cloud.ply",'),
    (2, '"sample_percentage": 50.0,'),
    (2, '"minZ": null,'),
    (2, '"maxZ": 12.5,'),
    (2, '"patches": ['),
    (4, "{"),
    (6, '"min_x": 0.0,'),
    (6, '"min_y": -10.5,'),
    (6, '"max_x": 100.0,'),
    (6, '"max_y": 1e20,'),
    (6, '"output_file": "a.bin"'),
    (4, "},"),
    (4, "{"),
    (6, '"min_x": null,'),
    (6, '"min_y": null,'),
    (6, '"max_x": null,'),
    (6, '"max_y": null,'),
    (6, '"output_file": "b.bin"'),
    (4, "}"),
    (2, "]"),
    (0, "}"),
]


def test_to_json_example_text():
    text = example_config().to_json()
    assert type(text) is str
    assert text == "\n".join(" " * indent + content for indent, content in EXAMPLE_LINES)
    assert not text.endswith("\n")


def test_to_json_fresh_config_and_its_round_trip():
    text = Config("a.ply").to_json()
    assert text.split("\n") == [
        "{",
        '  "input_file": "a.ply",',
        '  "sample_percentage": 100.0,',
        '  "minZ": null,',
        '  "maxZ": null,',
        '  "patches": []',
        "}",
    ]
    # Infinities are written as null, which the reader refuses.
    with pytest.raises(ValueError) as info:
        Config.from_json(text)
    assert str(info.value) == "JSON parse error: invalid type: null, expected f64 at line 4 column 14"
    # Without the null members the text reads back with the same infinities.
    back = Config.from_json(text.replace('  "minZ": null,\n', "").replace('  "maxZ": null,\n', ""))
    assert (back.min_z, back.max_z) == (-INF, INF)


def test_to_json_escapes():
    config = Config('q"\tä\\\x01\x7f/')
    line = config.to_json().split("\n")[1]
    assert line == '  "input_file": "q\\"\\tä\\\\\\u0001\x7f/",'
    assert line.encode("utf-8").count("ä".encode("utf-8")) == 1


def test_finite_round_trip():
    config = Config("é.ply")
    config.sample_percentage = 0.1
    config.min_z, config.max_z = -2.5e-7, 1.2345678901234568e17
    config.patches = [Patch.with_bounds("p0", -1, -2, 3, 4), Patch.with_bounds("p1", 0.001234, 1e-6, 1e16, 5)]
    back = Config.from_json(config.to_json())
    assert config_record(back) == config_record(config)
    assert back.to_json() == config.to_json()


@pytest.mark.parametrize(
    "text, min_z, max_z",
    [
        ('{"input_file": "c", "patches": [], "min_z": 5, "max_z": 6}', -INF, INF),
        ('{"input_file": "c", "patches": [], "minZ": 5, "maxZ": 6}', 5.0, 6.0),
        ('{"input_file": "c", "patches": [], "min_z": 1, "minZ": 2, "min_z": 3}', 2.0, INF),
    ],
)
def test_height_keys_are_minZ_and_maxZ(text, min_z, max_z):
    config = Config.from_json(text)
    assert (config.min_z, config.max_z) == (min_z, max_z)


def check_vector(read, expect):
    if expect.startswith("OK "):
        config = read()
        assert type(config) is Config
        # json.dumps tells -0.0 from 0.0.
        assert json.dumps(config_record(config)) == json.dumps(json.loads(expect[3:]))
    else:
        assert expect.startswith("ERR ")
        with pytest.raises(ValueError) as info:
            read()
        assert type(info.value) is ValueError
        assert info.value.args == ("JSON parse error: " + expect[4:],)


@pytest.mark.parametrize("text, expect", vectors("config"))
def test_config_vectors_through_from_json(text, expect):
    check_vector(lambda: Config.from_json(text), expect)


@pytest.mark.parametrize("text, expect", vectors("config"))
def test_config_vectors_through_from_file(text, expect, tmp_path):
    path = tmp_path / "config.json"
    path.write_bytes(text.encode("utf-8"))
    check_vector(lambda: Config("unused").from_file(str(path)), expect)


@pytest.mark.parametrize("text, expect", vectors("to_json"))
def test_to_json_vectors(text, expect, tmp_path):
    assert expect.startswith("OK ")
    wanted = json.loads(expect[3:])
    assert Config.from_json(text).to_json() == wanted
    path = tmp_path / "config.json"
    path.write_bytes(text.encode("utf-8"))
    assert Config.from_file(str(path)).to_json() == wanted


def test_from_json_refuses_unencodable_text():
    with pytest.raises(UnicodeEncodeError):
        Config.from_json('{"input_file": "\ud800", "patches": []}')


# ---- from_file


def test_from_file_relative_path(tmp_path, monkeypatch):
    (tmp_path / "rel.json").write_text('{"input_file": "c", "patches": [[0, 0, 1, 1, "a"]]}', encoding="utf-8")
    monkeypatch.chdir(tmp_path)
    config = Config.from_file("rel.json")
    assert [bounds(p) + (p.output_file,) for p in config.patches] == [(0.0, 0.0, 1.0, 1.0, "a")]


@pytest.mark.parametrize(
    "content, text",
    [
        (None, "File read error: No such file or directory (os error 2)"),
        ("dir", "File read error: Is a directory (os error 21)"),
        ('{"input_file": "caf\xe9.ply", "patches": []}'.encode("latin-1"),
         "File read error: stream did not contain valid UTF-8"),
        (b'{"input_file": "c", "patches": []}\xff', "File read error: stream did not contain valid UTF-8"),
    ],
    ids=["missing", "directory", "latin-1", "bad-last-byte"],
)
def test_from_file_read_errors(content, text, tmp_path):
    path = tmp_path / "config.json"
    if content == "dir":
        path.mkdir()
    elif content is not None:
        path.write_bytes(content)
    with pytest.raises(OSError) as info:
        Config.from_file(str(path))
    assert type(info.value) is OSError, "a plain OSError, never a subclass"
    assert info.value.args == (text,)
    assert info.value.errno is None and info.value.filename is None


def test_from_file_nul_in_path():
    with pytest.raises(OSError) as info:
        Config.from_file("config\0.json")
    assert type(info.value) is OSError
    assert str(info.value) == "File read error: file name contained an unexpected NUL byte"


def test_from_file_keeps_a_byte_order_mark(tmp_path):
    path = tmp_path / "bom.json"
    body = '{"input_file": "c", "patches": []}'
    path.write_bytes(b"\xef\xbb\xbf" + body.encode("utf-8"))
    with pytest.raises(ValueError) as info:
        Config.from_file(str(path))
    assert str(info.value) == "JSON parse error: expected value at line 1 column 1"
    # The same mark inside from_json's text is refused alike: the file is read unchanged.
    with pytest.raises(ValueError) as same:
        Config.from_json("\ufeff" + body)
    assert str(same.value) == str(info.value)


def test_from_file_reads_a_large_file(tmp_path):
    path = tmp_path / "big.json"
    patches = [{"min_x": i, "output_file": f"p{i}.bin"} for i in range(20000)]
    path.write_text(json.dumps({"input_file": "c", "patches": patches}), encoding="utf-8")
    config = Config.from_file(str(path))
    read = config.patches
    assert len(read) == 20000 and read[-1].output_file == "p19999.bin" and read[-1].min_x == 19999.0


# ---- class rules and docs


@pytest.mark.parametrize("cls, make", [(Config, lambda: Config("c")), (Patch, lambda: Patch("p"))])
def test_class_rules(cls, make):
    assert cls.__bases__ == (object,)
    assert cls.__module__ == "tarnbeck.splat._core"
    with pytest.raises(TypeError):

        class Sub(cls):
            pass

    a, b = make(), make()
    with pytest.raises(AttributeError):
        a.extra = 1
    assert not hasattr(a, "extra")
    assert a != b and hash(a) != hash(b)
    assert repr(a).startswith(f"<tarnbeck.splat._core.{cls.__name__} object at ")


@only_cpython
@pytest.mark.parametrize("cls, make", [(Config, lambda: Config("c")), (Patch, lambda: Patch("p"))])
def test_weak_references_refused(cls, make):
    with pytest.raises(TypeError):
        weakref.ref(make())


@pytest.mark.skipif(IS_PYPY, reason="PyPy keeps no docs or text signatures for methods of extension types")
@pytest.mark.parametrize(
    "method, signature",
    [
        (lambda: Config.add_patch, "($self, patch)"),
        (lambda: Config.to_json, "($self)"),
        (lambda: Config.from_json, "(json_str)"),
        (lambda: Config.from_file, "(file_path)"),
        (lambda: Patch.with_bounds, "($cls, output_file, min_x, min_y, max_x, max_y)"),
    ],
)
def test_method_signatures(method, signature):
    assert method().__text_signature__ == signature
    assert method().__doc__ is None  # nothing follows the signature block
