"""Generated-input checks of `SecretString`: every plaintext comes back from its encoding, and any
text given as an encoded secret decodes as the plain-Python decoder says or is refused with the
wrong-format error, never anything worse."""
import base64

import pytest
from cryptography.fernet import Fernet
from hypothesis import example, given, strategies as st

from velmo.utils import glimmet
from velmo.utils.glimmet import (
    FernetSecretStringRepresenter,
    ObscuringSecretStringRepresenter,
    PlainTextSecretStringRepresenter,
    SecretString,
)

KEY = "k\u00e9y-\U0001f511"  # characters above U+00FF count by their low 8 bits
FERNET_KEY = Fernet.generate_key().decode()
WRONG_FORMAT = "The secret string '{}' has the wrong format.\nIt cannot be decoded with representer {}."


class Config:
    """A configuration holding a key for the default prefix and a Fernet setup under "f"."""

    def get(self, key, default=None):
        if key == "secrets":
            return {"string": {"key": KEY},
                    "f": {"key": FERNET_KEY,
                          "representer": "velmo.utils.glimmet.FernetSecretStringRepresenter"}}
        return default


@pytest.fixture(scope="module", autouse=True)
def configured():
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(glimmet, "cfg", Config())
        yield


def obscure(plaintext, key=KEY):
    shifted = "".join(chr((ord(c) + ord(key[i % len(key)])) % 256) for i, c in enumerate(plaintext))
    return base64.urlsafe_b64encode(shifted.encode()).decode()


def unobscure(encoded, key=KEY):
    shifted = base64.urlsafe_b64decode(encoded).decode()
    return "".join(chr((ord(c) - ord(key[i % len(key)]) + 256) % 256) for i, c in enumerate(shifted))


latin1 = st.text(alphabet=st.characters(max_codepoint=0xFF), max_size=40)


@given(latin1)
@example("")
@example("\x00\xff" * 500)
@example("%{a} %ENC{x}")
def test_obscuring_round_trip_and_format(plaintext):
    secret = SecretString.from_plaintext(plaintext)
    assert secret.representer_cls is ObscuringSecretStringRepresenter
    assert secret.data == obscure(plaintext)
    assert secret.plaintext == plaintext
    assert SecretString(secret.data).plaintext == plaintext
    assert str(secret) == "*" * len(secret.data)


@given(st.text(max_size=20))
@example("\u20ac\U0001f600")
def test_characters_above_u00ff_lose_only_their_high_bits_or_are_refused(plaintext):
    try:
        secret = SecretString.from_plaintext(plaintext)
    except Exception:  # noqa: BLE001 - refusing such a plaintext is allowed
        return
    assert secret.plaintext == "".join(chr(ord(c) % 256) for c in plaintext)


@given(st.text(max_size=30), st.sampled_from([(PlainTextSecretStringRepresenter, "string"),
                                               (FernetSecretStringRepresenter, "f"), (None, "f")]))
@example("\U0010ffff", (FernetSecretStringRepresenter, "f"))
def test_other_representers_round_trip_any_text(plaintext, setup):
    representer_cls, prefix = setup
    secret = SecretString.from_plaintext(plaintext, representer_cls=representer_cls, prefix=prefix)
    assert secret.representer_cls is (representer_cls or FernetSecretStringRepresenter)
    assert secret.plaintext == plaintext
    assert SecretString(secret.data, representer_cls, prefix).plaintext == plaintext


encodedish = st.one_of(
    st.text(max_size=24),
    st.text(alphabet="ABCDabcd0189-_=+/ \n", max_size=24),
    st.binary(max_size=18).map(lambda b: base64.urlsafe_b64encode(b).decode()),
    latin1.map(obscure),
)


@given(encodedish, st.sampled_from(["string", "f"]))
@example("====", "string")
@example("w4", "string")                                   # missing padding
@example(base64.urlsafe_b64encode(b"\xff\xfe").decode(), "string")  # not UTF-8
@example("\u00e9\u00e9\u00e9\u00e9", "string")             # not ASCII
@example("gAAAAA" + "A" * 94, "f")                         # Fernet-shaped, not a token
def test_any_encoded_text_decodes_like_the_model_or_is_refused(encoded, prefix):
    try:
        expected = unobscure(encoded) if prefix == "string" else Fernet(FERNET_KEY).decrypt(encoded).decode()
    except Exception:  # noqa: BLE001 - the model refuses: so must the secret string
        expected = None
    if expected is None:
        with pytest.raises(Exception) as refused:
            SecretString(encoded, prefix=prefix)
        cls = ObscuringSecretStringRepresenter if prefix == "string" else FernetSecretStringRepresenter
        assert type(refused.value) is Exception
        assert str(refused.value) == WRONG_FORMAT.format(encoded, cls.__name__)
        assert isinstance(refused.value.__cause__, Exception)
    else:
        assert SecretString(encoded, prefix=prefix).plaintext == expected
