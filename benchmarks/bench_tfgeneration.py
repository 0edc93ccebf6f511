"""Time per step of a TensorFlow `generate` call against a bare loop doing
the same per-step work.

    PYTHONPATH=src python benchmarks/bench_tfgeneration.py [--steps 10] [--repeats 5]
        [--threads 2] [--targets 3] [--only small|resnet18]

`generate` runs in mode "tf" with its default settings (transform "m", the
logit and the smoothness objectives, Adam at lr 0.05, no baseline, no
isolation, the real run logger writing vorn_files/) at verbose 0, except
`max_steps` (and `input_dim` for the small model), on the CPU: a small Keras
CNN at 64x64 (10 classes) and a Keras ResNet-18 with random weights at the
default 224x224 (1000 classes), one prototype per target. The bare loop
optimises one variable per target from the same flat start under a
`GradientTape`, with the same augmentation and objective functions of the
package and Adam, and nothing else. Prints per-step times and the median of
the paired ratios (see paired.py).
"""

import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import tensorflow as tf  # noqa: E402

import paired  # noqa: E402  (also puts the checkout's src/ on the path)

DEFAULT_LR = 0.05
DEFAULT_HF_WEIGHT = 1.0
DEFAULT_START = 0.5  # baseline_init


def small_cnn():
    layers = tf.keras.layers
    return tf.keras.Sequential([
        tf.keras.Input((64, 64, 3)),
        layers.Conv2D(16, 3, padding="same", activation="relu"),
        layers.MaxPooling2D(),
        layers.Conv2D(32, 3, padding="same", activation="relu"),
        layers.MaxPooling2D(),
        layers.Conv2D(64, 3, padding="same", activation="relu"),
        layers.GlobalAveragePooling2D(),
        layers.Dense(10),
    ])


def resnet18():
    """ResNet-18 (basic blocks 2-2-2-2) with random weights, 1000 classes."""
    layers = tf.keras.layers

    def block(x, filters, stride):
        shortcut = x
        y = layers.Conv2D(filters, 3, stride, padding="same", use_bias=False)(x)
        y = layers.BatchNormalization()(y)
        y = layers.ReLU()(y)
        y = layers.Conv2D(filters, 3, padding="same", use_bias=False)(y)
        y = layers.BatchNormalization()(y)
        if stride != 1 or shortcut.shape[-1] != filters:
            shortcut = layers.Conv2D(filters, 1, stride, use_bias=False)(shortcut)
            shortcut = layers.BatchNormalization()(shortcut)
        return layers.ReLU()(layers.Add()([y, shortcut]))

    inputs = tf.keras.Input((224, 224, 3))
    x = layers.Conv2D(64, 7, 2, padding="same", use_bias=False)(inputs)
    x = layers.ReLU()(layers.BatchNormalization()(x))
    x = layers.MaxPooling2D(3, 2, padding="same")(x)
    for filters, stride in ((64, 1), (128, 2), (256, 2), (512, 2)):
        x = block(x, filters, stride)
        x = block(x, filters, 1)
    x = layers.GlobalAveragePooling2D()(x)
    return tf.keras.Model(inputs, layers.Dense(1000)(x))


def run_generate(model, classes, targets, side, steps):
    from vorn_kt.vision.engine import generate
    settings = {"vorn_api_key": "benchmark", "verbose": 0, "max_steps": steps}
    if side != 224:
        settings["input_dim"] = [side, side, 3]
    return generate("benchmark", model, [f"class {i}" for i in range(classes)], settings,
                    target_classes=list(targets), mode="tf")


def bare_loop(model, classes, targets, side, steps):
    """One variable per target, each with its own Adam: augment, forward, the
    logit objective plus the weighted smoothness objective, gradient, step."""
    from vorn_kt.tfobjectives import logit_objective, minimise_hf
    from vorn_kt.vision.tftransforms import get_transforms
    augmentations = get_transforms("m", None, False)
    masks = [tf.one_hot([t], classes) for t in targets]
    images = [tf.Variable(tf.fill((1, side, side, 3), DEFAULT_START)) for _ in targets]
    optimisers = [tf.optimizers.Adam(learning_rate=DEFAULT_LR) for _ in targets]
    for _ in range(steps):
        for image, mask, optimiser in zip(images, masks, optimisers):
            with tf.GradientTape() as tape:
                x = tf.convert_to_tensor(image)
                smoothness = minimise_hf(input=x)
                for augment in augmentations:
                    x = augment(x)
                logits = model(x)
                loss = tf.reduce_mean(tf.stack([logit_objective(logits=logits, target_mask=mask),
                                                DEFAULT_HF_WEIGHT * smoothness]))
            optimiser.apply_gradients([(tape.gradient(loss, image), image)])
    return [image.numpy() for image in images]


MODELS = {"small": ("small CNN 64x64", small_cnn, 10, 64, 5),
          "resnet18": ("ResNet-18 224x224", resnet18, 1000, 224, 1)}


def main():
    args = paired.parse_args(__doc__.splitlines()[0], MODELS)
    tf.config.threading.set_intra_op_parallelism_threads(args.threads)
    tf.config.threading.set_inter_op_parallelism_threads(args.threads)
    print(f"tensorflow {tf.__version__}, {args.threads} threads, CPU, {args.targets} targets")
    paired.compare_models(MODELS, args, run_generate, bare_loop)


if __name__ == "__main__":
    main()
