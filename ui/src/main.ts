import { mount, unmount } from 'svelte';
import ClientPage from './components/ClientPage.svelte';
import './app.css';

const page = mount(ClientPage, { target: document.body });
// Unmounting ends the page's subscriptions with the shell before it goes.
addEventListener('pagehide', () => unmount(page), { once: true });
